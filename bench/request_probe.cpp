// The program side of request_bench: a program of the instrument that, for each byte read from
// its stdin, times one operation and prints the nanoseconds it took as a line:
//   d   one request on a "GIO1:" handle it holds open (the status word)
//   o   one one-shot query (GioQuery of the start-up status word: open, request, close)
//   p   one pipe round trip: writes "x" to stdout and waits for the bench to answer "x"
//   q   ends
// Started with "exit" it ends at once (the bench times the instrument's start with it).
#include "ce/kernel.h"
#include "ce/winmain.h"
#include "channels/device_port.h"
#include "wire/gio.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

long long NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool Report(long long ns) {
    char line[32];
    int n = std::snprintf(line, sizeof(line), "%lld\n", ns);
    return write(1, line, static_cast<std::size_t>(n)) == n;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    if (std::u16string_view(commandLine) == u"exit") {
        return 0;
    }
    HANDLE gio = CreateFileW(kGioDeviceName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (gio == INVALID_HANDLE_VALUE) {
        return 1;
    }
    char c = 0;
    while (read(0, &c, 1) == 1 && c != 'q') {
        DWORD word = 0;
        DWORD returned = 0;
        bool ok = true;
        long long start = NowNs();
        if (c == 'd') {
            ok = DeviceIoControl(gio, IOCTL_GIO_STATUS, nullptr, 0, &word, sizeof(word), &returned,
                                 nullptr) != FALSE;
        } else if (c == 'o') {
            ok = GioQuery(IOCTL_GIO_STARTUP_STATUS, &word, sizeof(word), nullptr);
        } else if (c == 'p') {
            char echo = 0;
            ok = write(1, "x", 1) == 1 && read(0, &echo, 1) == 1 && echo == 'x';
        } else {
            continue;
        }
        long long took = NowNs() - start;
        if (!Report(ok ? took : -1)) {
            break;
        }
    }
    CloseHandle(gio);
    return 0;
}
