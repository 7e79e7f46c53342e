// A program of the instrument for the serial-port tests: it drives a COM port while the test
// plays the PC at the other end of the line. One line of output a step. Verbs:
//   open NAME...       open each name in turn, keeping the handles; then close them all and
//                      open the first once more ("again ...")
//   exchange NAME      the conversation with the PC that serial_ports_test.cpp expects
//   restart NAME       write "one", register "after NAME" for relaunch and restart
//   after NAME         (the relaunch) write "two" and wait for the PC's "k"; exit code = the
//                      open's last error, 1 without the "k"
//   flood NAME         after the PC's "g", 1 MB in 4 KB writes with no time-outs; then
//                      makes \\flooded and waits for the PC's "k"
//   timeouts NAME      with nobody at the PC's end: a read that ends at its 300 ms total
//                      time-out, and how long it took as the program sees time
#include "ce/comm.h"
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/winmain.h"
#include "channels/device_port.h"
#include "probe_text.h"
#include "wire/gio.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using probe_text::Narrow;
using probe_text::Say;

HANDLE OpenPort(const std::u16string& name) {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

int Open(const std::u16string& args) {
    std::vector<std::u16string> names;
    for (std::size_t from = 0; from < args.size();) {
        std::size_t blank = args.find(u' ', from);
        std::size_t end = blank == std::u16string::npos ? args.size() : blank;
        names.push_back(args.substr(from, end - from));
        from = end + 1;
    }
    std::vector<HANDLE> open;
    for (const auto& name : names) {
        HANDLE h = OpenPort(name);
        if (h == INVALID_HANDLE_VALUE) {
            Say("%s error %u", Narrow(name).c_str(), GetLastError());
        } else {
            Say("%s ok", Narrow(name).c_str());
            open.push_back(h);
        }
    }
    for (HANDLE h : open) {
        CloseHandle(h);
    }
    if (!names.empty()) {
        HANDLE h = OpenPort(names[0]);
        Say(h == INVALID_HANDLE_VALUE ? "again error %u" : "again ok", GetLastError());
        CloseHandle(h);
    }
    return 0;
}

bool WriteText(HANDLE port, const char* text) {
    DWORD written = 0;
    DWORD size = static_cast<DWORD>(std::char_traits<char>::length(text));
    return WriteFile(port, text, size, &written, nullptr) && written == size;
}

std::string ReadText(HANDLE port, DWORD size, DWORD* ms = nullptr) {
    std::string buffer(size, '\0');
    DWORD got = 0;
    DWORD start = GetTickCount();
    ReadFile(port, buffer.data(), size, &got, nullptr);
    if (ms != nullptr) {
        *ms = GetTickCount() - start;
    }
    buffer.resize(got);
    return buffer;
}

void SetTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant) {
    COMMTIMEOUTS t{interval, multiplier, constant, 0, 0};
    SetCommTimeouts(port, &t);
}

// The line settings the launcher's serial link makes: 115200 bit/s, 8N1, RTS and DTR on.
bool LinkSettings(HANDLE port, DWORD rate, DWORD flow) {
    DCB dcb{};
    if (!GetCommState(port, &dcb)) {
        return false;
    }
    dcb.BaudRate = rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = flow & 1;
    dcb.fOutxDsrFlow = (flow >> 1) & 1;
    dcb.fRtsControl = (flow & 1) != 0 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = (flow & 2) != 0 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fDsrSensitivity = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.XonLim = 200;
    dcb.XoffLim = 500;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return SetCommState(port, &dcb) != 0;
}

HANDLE maskPort = nullptr;
HANDLE maskWaitEnded = nullptr;

// Changes the mask 200 ms after it starts and every 200 ms after that until the main thread's
// wait has ended, so that a main thread that reaches its wait late still has it ended.
DWORD ChangeMaskLater(LPVOID) {
    while (WaitForSingleObject(maskWaitEnded, 200) == WAIT_TIMEOUT) {
        SetCommMask(maskPort, EV_RXCHAR | EV_TXEMPTY);
    }
    return 0;
}

// A wait for the mask's events; ms counts from start (by default, the call).
void Wait(HANDLE port, DWORD mask, const char* label, DWORD start = GetTickCount()) {
    SetCommMask(port, mask);
    DWORD events = 0;
    BOOL ok = WaitCommEvent(port, &events, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    Say("%s ok=%d events=%u error=%u ms=%u", label, ok, events, error, GetTickCount() - start);
}

int Exchange(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        Say("open error %u", GetLastError());
        return 1;
    }
    // Settings: the link's, then two the line cannot take, which change nothing.
    Say("settings %d", LinkSettings(port, 115200, 0));
    BOOL dsr = LinkSettings(port, 115200, 2);
    Say("dsr-flow %d error %u", dsr, GetLastError());
    BOOL odd = LinkSettings(port, 7200, 0);
    Say("rate-7200 %d error %u", odd, GetLastError());
    DCB dcb{};
    GetCommState(port, &dcb);
    Say("state rate=%u bits=%u parity=%u stop=%u rts=%u dtr=%u", dcb.BaudRate, dcb.ByteSize,
        dcb.Parity, dcb.StopBits, dcb.fRtsControl, dcb.fDtrControl);

    // Nothing has arrived: an at-once read returns at once.
    SetTimeouts(port, MAXDWORD, 0, 0);
    DWORD ms = 0;
    std::string got = ReadText(port, 10, &ms);
    Say("at-once bytes=%zu ms=%u", got.size(), ms);

    // The PC says hello when it reads "ready": the wait ends with the bytes.
    WriteText(port, "ready");
    Wait(port, EV_RXCHAR, "hello-wait");
    COMSTAT stat{};
    DWORD errors = 1;
    ClearCommError(port, &errors, &stat);
    Say("queued errors=%u in=%u out=%u", errors, stat.cbInQue, stat.cbOutQue);
    SetTimeouts(port, 0, 0, 1000);
    Say("read %s", ReadText(port, stat.cbInQue).c_str());

    Say("write %d", WriteText(port, "world!"));
    Wait(port, EV_TXEMPTY, "sent-wait");

    // A total time-out with nothing coming.
    SetTimeouts(port, 0, 0, 300);
    got = ReadText(port, 10, &ms);
    Say("total-timeout bytes=%zu ms=%u", got.size(), ms);

    // The PC sends "ab", and "cd" only once it has read "more", which follows the first read:
    // only the interval can end that read before its 10 bytes or its 20 s.
    WriteText(port, "gap");
    SetTimeouts(port, 100, 0, 20000);
    got = ReadText(port, 10, &ms);
    Say("interval %s ms=%u", got.c_str(), ms);
    WriteText(port, "more");
    got = ReadText(port, 2, &ms);
    Say("interval-rest %s", got.c_str());

    // Received bytes are counted and purged; the count is taken once all six have come.
    WriteText(port, "purge");
    Wait(port, EV_RXCHAR, "junk-wait");
    for (int i = 0; i < 2000 && ClearCommError(port, &errors, &stat) && stat.cbInQue < 6; ++i) {
        Sleep(10);
    }
    DWORD before = stat.cbInQue;
    BOOL purged = PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    ClearCommError(port, &errors, &stat);
    Say("purge %d before=%u after=%u", purged, before, stat.cbInQue);

    // Another thread changes the mask: the wait ends at once, without an event. The time
    // counts from before the thread starts, so it is never less than the thread's 200 ms.
    maskPort = port;
    maskWaitEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD maskStart = GetTickCount();
    HANDLE thread = CreateThread(nullptr, 0, ChangeMaskLater, nullptr, 0, nullptr);
    Wait(port, EV_RXCHAR, "mask-wait", maskStart);
    SetEvent(maskWaitEnded);
    // The thread must be gone before the next wait, which its mask change would end.
    Say("mask-thread %u", WaitForSingleObject(thread, 20000));
    CloseHandle(thread);
    CloseHandle(maskWaitEnded);

    // The PC answers "x" 200 ms after "data?": the wait sleeps until then. The time counts
    // from before "data?", so it is never less than the PC's 200 ms.
    DWORD dataStart = GetTickCount();
    WriteText(port, "data?");
    Wait(port, EV_RXCHAR, "data-wait", dataStart);
    SetTimeouts(port, 0, 0, 1000);
    Say("data %s", ReadText(port, 1).c_str());

    // The PC closes its end: the calls fail as with a pulled cable.
    WriteText(port, "bye");
    Wait(port, EV_RXCHAR, "hangup-wait");
    DWORD written = 0;
    BOOL w = WriteFile(port, "?", 1, &written, nullptr);
    Say("hangup-write %d error %u", w, GetLastError());
    char byte = 0;
    DWORD read = 0;
    BOOL r = ReadFile(port, &byte, 1, &read, nullptr);
    Say("hangup-read %d error %u", r, GetLastError());
    BOOL c = ClearCommError(port, &errors, &stat);
    Say("hangup-clear %d error %u", c, GetLastError());
    // The PC plugs the cable in again once it sees \\hung-up.
    CloseHandle(CreateFileW(u"\\hung-up", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));

    // The cable is plugged in again: the PC sends "back".
    for (int i = 0; i < 2000 && !ClearCommError(port, &errors, &stat); ++i) {
        Sleep(10);
    }
    Say("back %s", ReadText(port, 4).c_str());
    Say("close %d", CloseHandle(port));
    return 0;
}

int Restart(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    WriteText(port, "one");
    RelaunchRequest request;
    if (!BuildRelaunchRequest(u"\\Windows\\serialprobe.exe", u"after " + name, request)) {
        return 1;
    }
    DWORD result = 0;
    GioControlWrite(IOCTL_GIO_COMMAND, request.bytes, request.size, &result, 0, nullptr);
    // The port stays open: the restart must free it.
    if (GioSendValue(IOCTL_GIO_COMMAND, 1)) {
        Sleep(10000); // the restart ends this program before
    }
    return 1;
}

int After(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    WriteText(port, "two");
    // The PC acknowledges, so that it has both words before the instrument ends.
    SetTimeouts(port, 0, 0, 20000);
    std::string ack = ReadText(port, 1);
    CloseHandle(port);
    return ack == "k" ? 0 : 1;
}

// Writes 10000 bytes, clears the driver's output queue and ends at once, before the PC reads.
int Leave(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    LinkSettings(port, 115200, 0);
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    DWORD written = 0;
    const bool ok = WriteFile(port, bytes.data(), 10000, &written, nullptr) && written == 10000;
    const bool purged = PurgeComm(port, PURGE_TXCLEAR) != 0;
    CloseHandle(port);
    return ok && purged ? 0 : 1;
}

int Flood(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        Say("open error %u", GetLastError());
        return 1;
    }
    LinkSettings(port, 115200, 0);
    // The PC says "g" once its end is open.
    SetTimeouts(port, 0, 0, 20000);
    if (ReadText(port, 1) != "g") {
        Say("no go");
        return 1;
    }
    SetTimeouts(port, 0, 0, 0);
    std::string piece(4096, '\0');
    DWORD total = 0;
    bool ok = true;
    DWORD start = GetTickCount();
    while (ok && total < 1048576) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            piece[i] = static_cast<char>('a' + (total + i) % 26);
        }
        DWORD written = 0;
        ok = WriteFile(port, piece.data(), 4096, &written, nullptr) && written == 4096;
        total += written;
    }
    Say("flood ok=%d written=%u ms=%u", ok, total, GetTickCount() - start);
    // The PC reads what its end holds once "\\flooded" exists and says "k".
    CloseHandle(CreateFileW(u"\\flooded", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    SetTimeouts(port, 0, 0, 20000);
    std::string ack = ReadText(port, 1);
    CloseHandle(port);
    if (ack != "k") {
        return 1;
    }
    return 0;
}

int Timeouts(const std::u16string& name) {
    HANDLE port = OpenPort(name);
    if (port == INVALID_HANDLE_VALUE) {
        Say("open failed %u", GetLastError());
        return 1;
    }
    SetTimeouts(port, 0, 0, 300);
    DWORD ms = 0;
    std::string got = ReadText(port, 10, &ms);
    Say("read bytes=%zu %s", got.size(), ms >= 300 && ms < 1300 ? "after 300 ms" : "wrong time");
    CloseHandle(port);
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string line = commandLine;
    std::size_t blank = line.find(u' ');
    std::u16string verb = line.substr(0, blank);
    std::u16string args = blank == std::u16string::npos ? std::u16string() : line.substr(blank + 1);
    if (verb == u"open") {
        return Open(args);
    }
    if (verb == u"exchange") {
        return Exchange(args);
    }
    if (verb == u"restart") {
        return Restart(args);
    }
    if (verb == u"flood") {
        return Flood(args);
    }
    if (verb == u"after") {
        return After(args);
    }
    if (verb == u"leave") {
        return Leave(args);
    }
    if (verb == u"timeouts") {
        return Timeouts(args);
    }
    Say("unknown verb");
    return 87;
}
