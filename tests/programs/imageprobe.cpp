// A program of the instrument that writes one boot loader image through the firmware writer,
// for end-to-end tests of the image items outside a launcher run (the launcher itself starts
// only on CE 7 and later). It loads "\Windows\gioupbin.dll" as "GIO2:", puts IMAGE-TEXT into
// "\Temp\SetupKVR\eboot.bin", runs the boot loader item's write with its progress polls,
// prints "written N" and unloads the driver again. Command line: IMAGE-TEXT.
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/winmain.h"
#include "items/image_items.h"

#include <cstdio>
#include <string>

namespace {

const char16_t* kKey = u"Software\\Apps\\GioUpbin";

bool SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() * 2)) == static_cast<LONG>(ERROR_SUCCESS);
}

bool WriteImageFile(const std::u16string& text) {
    CreateDirectoryW(u"\\Temp\\SetupKVR", nullptr);
    HANDLE file = CreateFileW(u"\\Temp\\SetupKVR\\eboot.bin", GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string bytes(text.begin(), text.end());
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0 ||
        !SetText(key, u"Dll", u"gioupbin.dll") || !SetText(key, u"Prefix", u"GIO")) {
        std::printf("registry failed\n");
        return 1;
    }
    RegCloseKey(key);
    HANDLE driver = ActivateDevice(kKey, 0);
    if (driver == nullptr || driver == INVALID_HANDLE_VALUE) {
        std::printf("activate failed %u\n", GetLastError());
        return 1;
    }
    if (!WriteImageFile(commandLine != nullptr ? commandLine : u"")) {
        std::printf("image file failed %u\n", GetLastError());
        return 1;
    }
    BOOL written = FALSE;
    {
        BootloaderItem item(PayloadRecord{nullptr, 0, 0, 0, nullptr, 0});
        written = item.WriteImageWithProgress();
    }
    std::printf("written %d\n", written ? 1 : 0);
    DeactivateDevice(driver);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    return 0;
}
