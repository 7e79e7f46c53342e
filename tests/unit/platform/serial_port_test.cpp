// Serial ports: the [[serial]] tables of the configuration, and the line settings as termios.
#include "instrument/link/config.h"
#include "serial/line_settings.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(SerialConfigTest, TablesAreCheckedWithClearErrors) {
    struct Case {
        const char* text;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {"[[serial]]\nport = 1\ndevice = \"pty\"\n[[serial]]\nport = 254\ndevice = "
         "\"/dev/ttyUSB0\"",
         ""},
        {"serial = []", ""},
        {"[[serial]]\nport = 0\ndevice = \"pty\"",
         "[[serial]] port must be a number from 1 to 254"},
        {"[[serial]]\nport = 255\ndevice = \"pty\"",
         "[[serial]] port must be a number from 1 to 254"},
        {"[[serial]]\ndevice = \"pty\"", "[[serial]] port must be a number from 1 to 254"},
        {"[[serial]]\nport = \"1\"\ndevice = \"pty\"",
         "[[serial]] port must be a number from 1 to 254"},
        {"[[serial]]\nport = 2\ndevice = \"pty\"\n[[serial]]\nport = 2\ndevice = \"/dev/ttyS0\"",
         "[[serial]] COM2 is given twice"},
        {"[[serial]]\nport = 3\ndevice = \"\"",
         "[[serial]] COM3: device must be \"pty\" or the path of a host tty"},
        {"[[serial]]\nport = 3",
         "[[serial]] COM3: device must be \"pty\" or the path of a host tty"},
        {"[[serial]]\nport = 3\ndevice = \"ttyUSB0\"",
         "[[serial]] COM3: device \"ttyUSB0\" is neither \"pty\" nor an absolute host path"},
        {"[[serial]]\nport = 3\ndevice = 5", "[serial] device must be a string"},
        {"serial = 1", "[[serial]] entries must be tables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto config = instrument::ParseConfig(c.text, error);
        EXPECT_EQ(config.has_value(), *c.error == 0);
        EXPECT_EQ(error, c.error);
    }
}

TEST(SerialConfigTest, TheDefaultInstrumentHasCom1OnAPair) {
    for (const std::string& text : {instrument::DefaultConfigText(), std::string()}) {
        std::string error;
        auto config = instrument::ParseConfig(text, error);
        ASSERT_TRUE(config) << error;
        ASSERT_EQ(config->serialPorts.size(), 1u);
        EXPECT_EQ(config->serialPorts[0].port, 1u);
        EXPECT_EQ(config->serialPorts[0].device, "pty");
    }
    std::string error;
    auto none = instrument::ParseConfig("serial = []", error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->serialPorts.empty());
}

// The line settings of the launcher's serial link, changed by each case.
DCB LinkDcb() {
    DCB d;
    std::memset(&d, 0, sizeof(d));
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 115200;
    d.fBinary = 1;
    d.fParity = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fTXContinueOnXoff = 1;
    d.XonLim = 200;
    d.XoffLim = 500;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

termios Cooked() {
    termios t;
    std::memset(&t, 0, sizeof(t));
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_cflag = CS7 | PARENB | CRTSCTS;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

TEST(SerialLineSettingsTest, DcbToTermios) {
    struct Case {
        const char* name;
        void (*change)(DCB&);
        bool ok;
        speed_t speed;
        tcflag_t cflag; // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS
        tcflag_t iflag; // of INPCK | IXON | IXOFF
    };
    const Case cases[] = {
        {"link settings", [](DCB&) {}, true, B115200, CS8, 0},
        {"75", [](DCB& d) { d.BaudRate = 75; }, true, B75, CS8, 0},
        {"134", [](DCB& d) { d.BaudRate = 134; }, true, B134, CS8, 0},
        {"1800", [](DCB& d) { d.BaudRate = 1800; }, true, B1800, CS8, 0},
        {"921600", [](DCB& d) { d.BaudRate = 921600; }, true, B921600, CS8, 0},
        {"7200 (no such rate)", [](DCB& d) { d.BaudRate = 7200; }, false, 0, 0, 0},
        {"14400", [](DCB& d) { d.BaudRate = 14400; }, false, 0, 0, 0},
        {"28800", [](DCB& d) { d.BaudRate = 28800; }, false, 0, 0, 0},
        {"56000", [](DCB& d) { d.BaudRate = 56000; }, false, 0, 0, 0},
        {"128000", [](DCB& d) { d.BaudRate = 128000; }, false, 0, 0, 0},
        {"0", [](DCB& d) { d.BaudRate = 0; }, false, 0, 0, 0},
        {"7 bits", [](DCB& d) { d.ByteSize = 7; }, true, B115200, CS7, 0},
        {"5 bits", [](DCB& d) { d.ByteSize = 5; }, true, B115200, CS5, 0},
        {"9 bits", [](DCB& d) { d.ByteSize = 9; }, false, 0, 0, 0},
        {"odd", [](DCB& d) { d.Parity = ODDPARITY; }, true, B115200, CS8 | PARENB | PARODD, INPCK},
        {"even", [](DCB& d) { d.Parity = EVENPARITY; }, true, B115200, CS8 | PARENB, INPCK},
        {"mark", [](DCB& d) { d.Parity = MARKPARITY; }, true, B115200,
         CS8 | PARENB | PARODD | CMSPAR, INPCK},
        {"space", [](DCB& d) { d.Parity = SPACEPARITY; }, true, B115200, CS8 | PARENB | CMSPAR,
         INPCK},
        {"even, not checked",
         [](DCB& d) {
             d.Parity = EVENPARITY;
             d.fParity = 0;
         },
         true, B115200, CS8 | PARENB, 0},
        {"parity 5", [](DCB& d) { d.Parity = 5; }, false, 0, 0, 0},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, true, B115200, CS8 | CSTOPB, 0},
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, false, 0, 0,
         0},
        {"1.5 stop bits with 5 data bits",
         [](DCB& d) {
             d.StopBits = ONE5STOPBITS;
             d.ByteSize = 5;
         },
         true, B115200, CS5 | CSTOPB, 0},
        {"two stop bits with 5 data bits",
         [](DCB& d) {
             d.StopBits = TWOSTOPBITS;
             d.ByteSize = 5;
         },
         false, 0, 0, 0},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, false, 0, 0, 0},
        {"RTS/CTS",
         [](DCB& d) {
             d.fOutxCtsFlow = 1;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         },
         true, B115200, CS8 | CRTSCTS, 0},
        {"CTS output flow alone", [](DCB& d) { d.fOutxCtsFlow = 1; }, false, 0, 0, 0},
        {"RTS handshake alone", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, false, 0, 0,
         0},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }, false, 0, 0, 0},
        {"DSR/DTR flow",
         [](DCB& d) {
             d.fOutxDsrFlow = 1;
             d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         },
         false, 0, 0, 0},
        {"RTS and DTR off",
         [](DCB& d) {
             d.fRtsControl = RTS_CONTROL_DISABLE;
             d.fDtrControl = DTR_CONTROL_DISABLE;
         },
         true, B115200, CS8, 0},
        {"XON/XOFF out", [](DCB& d) { d.fOutX = 1; }, true, B115200, CS8, IXON},
        {"XON/XOFF in", [](DCB& d) { d.fInX = 1; }, true, B115200, CS8, IXOFF},
        {"XON/XOFF with one character for both",
         [](DCB& d) {
             d.fOutX = 1;
             d.XoffChar = d.XonChar;
         },
         false, 0, 0, 0},
        {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }, false, 0, 0, 0},
        {"discard nulls", [](DCB& d) { d.fNull = 1; }, false, 0, 0, 0},
        {"error character", [](DCB& d) { d.fErrorChar = 1; }, false, 0, 0, 0},
        {"abort on error", [](DCB& d) { d.fAbortOnError = 1; }, false, 0, 0, 0},
    };
    const tcflag_t cMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    const tcflag_t iMask = INPCK | IXON | IXOFF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DCB dcb = LinkDcb();
        c.change(dcb);
        termios t = Cooked();
        ASSERT_EQ(ce_internal::DcbToTermios(dcb, t), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & cMask, c.cflag);
        EXPECT_EQ(t.c_iflag & iMask, c.iflag);
        // Raw bytes whatever the line was before: no editing, echo, signals or translation.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
        EXPECT_EQ(t.c_cc[VSTOP], 0x13);

        // What the line holds reads back as it was set.
        DCB back = LinkDcb();
        back.BaudRate = 0;
        back.ByteSize = 0;
        ce_internal::TermiosToDcb(t, back);
        EXPECT_EQ(back.BaudRate, dcb.BaudRate);
        EXPECT_EQ(back.ByteSize, dcb.ByteSize);
        EXPECT_EQ(back.Parity, dcb.Parity);
        EXPECT_EQ(back.StopBits, dcb.StopBits);
        EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow);
        EXPECT_EQ(back.fOutX, dcb.fOutX);
        EXPECT_EQ(back.fInX, dcb.fInX);
        EXPECT_EQ(back.fParity, dcb.Parity != NOPARITY ? dcb.fParity : 0u);
        if (dcb.fOutxCtsFlow != 0) {
            EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
        }
    }
}

TEST(SerialLineSettingsTest, ARateLinuxHasOutsideTheListReadsAsZero) {
    termios t = Cooked();
    cfsetospeed(&t, B500000);
    DCB dcb = LinkDcb();
    ce_internal::TermiosToDcb(t, dcb);
    EXPECT_EQ(dcb.BaudRate, 0u);
    // An RTS handshake the line no longer has reads as RTS on.
    DCB handshake = LinkDcb();
    handshake.fRtsControl = RTS_CONTROL_HANDSHAKE;
    t.c_cflag &= ~CRTSCTS;
    ce_internal::TermiosToDcb(t, handshake);
    EXPECT_EQ(handshake.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(handshake.fOutxCtsFlow, 0u);
}

} // namespace
