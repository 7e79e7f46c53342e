// A program of the instrument that loads a stream driver, for end-to-end tests. Its command
// line is "DLL PREFIX COUNT": it writes "Dll" and "Prefix" under
// HKEY_LOCAL_MACHINE\Software\Apps\GioUpbin, activates the driver COUNT times, uses "GIO2:"
// (a status request and an unsupported one, also after the deactivation while the handle is
// open), deactivates every device, opens "GIO2:" once more and deletes the key. It prints one
// line per step.
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/winmain.h"
#include "wire/gio.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char16_t* kKey = u"Software\\Apps\\GioUpbin";
constexpr DWORD kStatusRequest = 0xFFFFFE08u;

std::vector<std::u16string> Words(const std::u16string& line) {
    std::vector<std::u16string> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t blank = line.find(u' ', start);
        std::size_t end = blank == std::u16string::npos ? line.size() : blank;
        if (end > start) {
            words.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

bool SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    // Twice the number of characters, without the terminator.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() * 2)) == static_cast<LONG>(ERROR_SUCCESS);
}

void Status(const char* label, HANDLE device) {
    DWORD word = 0xFFFFFFFFu;
    DWORD returned = 0;
    BOOL ok =
        DeviceIoControl(device, kStatusRequest, nullptr, 0, &word, sizeof word, &returned, nullptr);
    std::printf("%s %d word 0x%x returned %u error %u\n", label, ok, word, returned,
                ok ? 0 : GetLastError());
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::vector<std::u16string> words = Words(commandLine);
    if (words.size() == 1 && words[0] == u"open") {
        HANDLE port = CreateFileW(u"GIO2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD error = port == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        std::printf("open error %u\n", error);
        return static_cast<int>(error);
    }
    bool restart = words.size() == 4 && words[3] == u"restart";
    if (words.size() != 3 && !restart) {
        std::printf("usage: DLL PREFIX COUNT\n");
        return 1;
    }
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr);
    if (rc != 0 || !SetText(key, u"Dll", words[0]) || !SetText(key, u"Prefix", words[1])) {
        std::printf("registry %d\n", static_cast<int>(rc));
        return 1;
    }
    RegCloseKey(key);

    std::vector<HANDLE> devices;
    int count = words[2].empty() ? 0 : words[2][0] - u'0';
    for (int i = 0; i < count; ++i) {
        HANDLE device = ActivateDevice(kKey, 0);
        std::printf("activate %d error %u\n", device != nullptr ? 1 : 0,
                    device != nullptr ? 0 : GetLastError());
        if (device != nullptr) {
            devices.push_back(device);
        }
    }
    if (restart) {
        HANDLE gio = CreateFileW(u"GIO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 0, nullptr);
        DWORD value = kGioRestart;
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(gio, IOCTL_GIO_COMMAND, &value, sizeof value, nullptr, 0,
                                  &returned, nullptr);
        std::printf("restart %d\n", ok);
        Sleep(10000); // the restart ends this program
        return 1;
    }
    HANDLE port = INVALID_HANDLE_VALUE;
    if (!devices.empty()) {
        port = CreateFileW(u"GIO2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::printf("open %d\n", port != INVALID_HANDLE_VALUE ? 1 : 0);
    }
    if (port != INVALID_HANDLE_VALUE) {
        Status("status", port);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(port, 0x12345678u, nullptr, 0, nullptr, 0, &returned, nullptr);
        std::printf("unsupported %d error %u\n", ok, ok ? 0 : GetLastError());
    }
    for (HANDLE device : devices) {
        BOOL ok = DeactivateDevice(device);
        std::printf("deactivate %d\n", ok);
    }
    if (!devices.empty()) {
        BOOL again = DeactivateDevice(devices.front());
        std::printf("deactivate again %d error %u\n", again, again ? 0 : GetLastError());
    }
    if (port != INVALID_HANDLE_VALUE) {
        // The open handle keeps its device until it is closed.
        Status("after", port);
        CloseHandle(port);
        HANDLE reopen = CreateFileW(u"GIO2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::printf("reopen %d error %u\n", reopen != INVALID_HANDLE_VALUE ? 1 : 0,
                    reopen != INVALID_HANDLE_VALUE ? 0 : GetLastError());
        if (reopen != INVALID_HANDLE_VALUE) {
            CloseHandle(reopen);
        }
    }
    std::printf("delete %d\n", static_cast<int>(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey)));
    return 0;
}
