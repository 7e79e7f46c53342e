// Line settings of a serial port: DCB members to termios and back.
#include "serial/line_settings.h"

namespace ce_internal {
namespace {

// Pairs a bit rate as a DCB holds it with Linux's speed_t constant for it. Both directions of the
// conversion search the same table.
struct Rate {
    DWORD bits;
    speed_t speed;
};

// The bit rates a serial line of the instrument may be asked for that Linux has.
constexpr Rate kRates[] = {
    {75, B75},         {110, B110},       {134, B134},       {150, B150},     {300, B300},
    {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},   {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Only an exact match counts: 14400 is not in the table, so the result is false and speed keeps
// its value.
bool SpeedOf(DWORD bits, speed_t& speed) {
    for (const Rate& r : kRates) {
        if (r.bits == bits) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// Returns 0 for a speed outside the table; the port's time calculations then assume 9600.
DWORD BitsOf(speed_t speed) {
    for (const Rate& r : kRates) {
        if (r.speed == speed) {
            return r.bits;
        }
    }
    return 0;
}

} // namespace

// Every check comes before the first change to t, so a refused DCB leaves t as it was. The caller
// passes in settings read with tcgetattr, because flags not named here are kept, and applies the
// result itself.
bool DcbToTermios(const DCB& dcb, termios& t) {
    speed_t speed = B0;
    if (!SpeedOf(dcb.BaudRate, speed)) {
        return false;
    }
    tcflag_t size = 0;
    switch (dcb.ByteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return false;
    }
    tcflag_t parity = 0;
    switch (dcb.Parity) {
    case NOPARITY:
        break;
    case ODDPARITY:
        parity = PARENB | PARODD;
        break;
    case EVENPARITY:
        parity = PARENB;
        break;
    // CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space).
    case MARKPARITY:
        parity = PARENB | PARODD | CMSPAR;
        break;
    case SPACEPARITY:
        parity = PARENB | CMSPAR;
        break;
    default:
        return false;
    }
    // CSTOPB gives two stop bits, and one and a half with 5 data bits.
    bool twoStop = false;
    switch (dcb.StopBits) {
    case ONESTOPBIT:
        break;
    case ONE5STOPBITS:
        if (dcb.ByteSize != 5) {
            return false;
        }
        twoStop = true;
        break;
    case TWOSTOPBITS:
        if (dcb.ByteSize == 5) {
            return false;
        }
        twoStop = true;
        break;
    default:
        return false;
    }
    // The line has RTS/CTS flow only both ways at once, and no DSR/DTR flow.
    const bool ctsFlow = dcb.fOutxCtsFlow != 0;
    const bool rtsHandshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (ctsFlow != rtsHandshake || dcb.fRtsControl == RTS_CONTROL_TOGGLE || dcb.fOutxDsrFlow != 0 ||
        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fDsrSensitivity != 0 || dcb.fNull != 0 ||
        dcb.fErrorChar != 0 || dcb.fAbortOnError != 0) {
        return false;
    }
    // With software flow control, one character for both start and stop could not tell the two
    // apart.
    if ((dcb.fOutX != 0 || dcb.fInX != 0) && dcb.XonChar == dcb.XoffChar) {
        return false;
    }

    // This must come before the members are applied, since it sets 8 data bits and clears parity
    // and IXON itself. The size bits are cleared next because they form one field: CS7 ORed onto
    // CS8 would still read as CS8.
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL makes the line ignore the modem status lines; CREAD turns the receiver on.
    t.c_cflag |= CREAD | CLOCAL | size | parity;
    if (twoStop) {
        t.c_cflag |= CSTOPB;
    }
    if (ctsFlow) {
        t.c_cflag |= CRTSCTS;
    }
    t.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
    // Checking needs a parity bit, so fParity together with NOPARITY is accepted but reads back as
    // 0.
    if (dcb.fParity != 0 && parity != 0) {
        t.c_iflag |= INPCK;
    }
    if (dcb.fOutX != 0) {
        t.c_iflag |= IXON;
    }
    if (dcb.fInX != 0) {
        t.c_iflag |= IXOFF;
    }
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // Reads never wait inside the line discipline; the port waits with poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

// Overwrites only what termios can tell. Other members, such as XonLim, keep the caller's values,
// so dcb must be initialised; GetState fills it from extra_ first.
void TermiosToDcb(const termios& t, DCB& dcb) {
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = BitsOf(cfgetospeed(&t));
    dcb.fBinary = 1;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        dcb.ByteSize = 5;
        break;
    case CS6:
        dcb.ByteSize = 6;
        break;
    case CS7:
        dcb.ByteSize = 7;
        break;
    default:
        dcb.ByteSize = 8;
        break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        dcb.Parity = NOPARITY;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        dcb.Parity = (t.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (t.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    }
    dcb.fParity = (t.c_iflag & INPCK) != 0 ? 1 : 0;
    if ((t.c_cflag & CSTOPB) == 0) {
        dcb.StopBits = ONESTOPBIT;
    } else {
        // CSTOPB alone is ambiguous, so this relies on ByteSize having been set above.
        dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    }
    const bool rtsCts = (t.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = rtsCts ? 1 : 0;
    if (rtsCts) {
        // termios shows only whether the handshake is on. When it is off, the caller's ENABLE or
        // DISABLE stands, and just an outdated HANDSHAKE becomes ENABLE.
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    dcb.fOutxDsrFlow = 0;
    dcb.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

} // namespace ce_internal
