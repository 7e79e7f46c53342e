// Serial (COM) ports of the instrument. A port is opened with CreateFileW under its device name:
// "$device\COM1" on Windows CE 5 and later, "COM1:" on older systems (the other form does not
// exist there), for reading and writing, not shared, OPEN_EXISTING. ReadFile, WriteFile and
// CloseHandle work on the port's handle; ReadFile and WriteFile follow the port's time-outs.
// Without flow control (neither fOutxCtsFlow nor fOutX) a WriteFile waits at most as long as its
// bytes take on the wire at the bit rate (plus 5 s for a PC that reads slowly), whether or not the
// other end takes them: what the other end has no room for by then is lost on the wire, and while
// such a run of losses goes on, writes lose at once what does not fit; the write reports every byte
// written. With flow control a write waits for room as long as its time-outs allow.
//
// Errors: a port the instrument does not have fails the open with ERROR_FILE_NOT_FOUND; a port
// that another handle holds fails it with ERROR_INVALID_ACCESS. A setting the port cannot take
// fails SetCommState with ERROR_INVALID_PARAMETER. While nothing is connected at the other end
// of the line (the PC closed its end: the cable is pulled), ReadFile with nothing received,
// WriteFile, WaitCommEvent and ClearCommError fail with ERROR_NOT_READY (a wait under way ends
// so); the settings, time-outs, mask and purges keep working, and everything works again once
// the other end is back.
#pragma once

#include "ce/types.h"

// ---- Line settings ----
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// Bit rates by their names (the numbers are the rates).
constexpr DWORD CBR_110 = 110;
constexpr DWORD CBR_300 = 300;
constexpr DWORD CBR_600 = 600;
constexpr DWORD CBR_1200 = 1200;
constexpr DWORD CBR_2400 = 2400;
constexpr DWORD CBR_4800 = 4800;
constexpr DWORD CBR_9600 = 9600;
constexpr DWORD CBR_14400 = 14400;
constexpr DWORD CBR_19200 = 19200;
constexpr DWORD CBR_38400 = 38400;
constexpr DWORD CBR_56000 = 56000;
constexpr DWORD CBR_57600 = 57600;
constexpr DWORD CBR_115200 = 115200;
constexpr DWORD CBR_128000 = 128000;
constexpr DWORD CBR_256000 = 256000;

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
using LPDCB = DCB*;

// Time-outs of ReadFile and WriteFile, in milliseconds. A total time-out is multiplier * bytes
// + constant (none when both are 0); the interval time-out ends a read when that long passes
// between two bytes (0: not used). An interval of MAXDWORD with both read totals 0 returns at
// once with what has arrived.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// ---- Events ----
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;

// ---- Errors and queues ----
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;
constexpr DWORD CE_TXFULL = 0x0100;

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;  // received bytes not yet read
    DWORD cbOutQue; // bytes written and not yet sent
};
using LPCOMSTAT = COMSTAT*;

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// ---- Calls ----
BOOL GetCommState(HANDLE port, LPDCB dcb);
// Bit rates the line can take: 75, 110, 134, 150, 300, 600, 1200, 1800, 2400, 4800, 9600,
// 19200, 38400, 57600, 115200, 230400, 460800, 921600. Data bits 5 to 8; parity none, odd,
// even, mark or space; one or two stop bits (one and a half with 5 data bits only); RTS/CTS
// flow only as a pair (fOutxCtsFlow with RTS_CONTROL_HANDSHAKE); XON/XOFF both ways. DSR/DTR
// flow, RTS_CONTROL_TOGGLE, fDsrSensitivity, fNull, fErrorChar and fAbortOnError are refused.
BOOL SetCommState(HANDLE port, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts);
// Setting the mask ends a WaitCommEvent under way on another thread: it returns TRUE with the
// events 0.
BOOL SetCommMask(HANDLE port, DWORD mask);
BOOL GetCommMask(HANDLE port, LPDWORD mask);
// Waits until an event of the mask happens: EV_RXCHAR when bytes arrive, EV_TXEMPTY when the
// last written byte has left. An empty mask fails with ERROR_INVALID_PARAMETER; overlapped
// waits are not supported.
BOOL WaitCommEvent(HANDLE port, LPDWORD events, void* overlapped);
// Reports and clears the line errors (CE_*) and fills the queue counts.
BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status);
// PURGE_RXCLEAR and PURGE_TXCLEAR discard the driver's queues; the aborts end reads and writes
// under way on other threads (they return with the bytes moved so far).
BOOL PurgeComm(HANDLE port, DWORD flags);
