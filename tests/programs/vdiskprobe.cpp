// A program of the instrument that serves the virtual file disk from the disk head
// "\Temp\SetupKVR\OsTool\osdisk.bin" alone (no parts) as the launcher does, and probes both
// ends of it:
//  - as a disk driver, it sends hostile requests through the named blocks (too many sectors,
//    unknown kinds, sectors near 2^32) into a response block that it made larger than the
//    launcher's, with a guard pattern behind the launcher's data area, and prints each answer
//    and whether the guard is intact;
//  - it loads "\Windows\vfdisk.dll" on "Software\Apps\VFDisk" and sends the driver hostile
//    reads in the same way, then lists and reads the mounted "\Virtual File Disk", tries to
//    write there, unloads the driver and looks again.
// Every result is one line on stdout. Command line: the name of a file to read on the disk.
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/winmain.h"
#include "channels/shared_block.h"
#include "items/virtual_disk_source.h"
#include "package/cursor_list.h"
#include "probe_text.h"
#include "vfdisk_registry.h"
#include "wire/block_driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kBlockBytes = 8208;
constexpr DWORD kGuardBytes = 512;
constexpr BYTE kGuard = 0xCC;
using vfdisk_registry::kKey;
using vfdisk_registry::kProfileKey;
using vfdisk_registry::Register;

using probe_text::Narrow;

std::uint32_t Fnv(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

// The driver's side of the exchange, with a response block larger than the launcher's.
void ProbeChannel(SignalledBlock& requests, SignalledBlock& responses) {
    struct Case {
        DWORD kind;
        DWORD first;
        WORD count;
    };
    const Case cases[] = {
        {3, 0, 17}, {3, 0, 65535},       {3, 0, 0},           {2, 0, 1},
        {0, 0, 1},  {0xFFFFFFFFu, 0, 1}, {3, 0xFFFFFFFFu, 1}, {3, 0xFFFFFFF0u, 16},
        {3, 0, 1}};
    std::vector<BYTE> request(kBlockBytes);
    std::vector<BYTE> answer(kBlockBytes + kGuardBytes);
    for (const Case& c : cases) {
        std::fill(answer.begin(), answer.end(), kGuard);
        responses.Store(answer.data());
        std::fill(request.begin(), request.end(), 0);
        std::memcpy(request.data(), &c.kind, 4);
        std::memcpy(request.data() + 4, &c.first, 4);
        std::memcpy(request.data() + 8, &c.count, 2);
        requests.Send(request.data());
        if (!responses.WaitReceive(answer.data(), nullptr, 5000)) {
            std::printf("channel kind %u first %u count %u: no answer\n", c.kind, c.first, c.count);
            continue;
        }
        DWORD status = 0;
        DWORD value = 0;
        std::memcpy(&status, answer.data(), 4);
        std::memcpy(&value, answer.data() + 4, 4);
        bool guard = true;
        for (DWORD i = kBlockBytes; i < answer.size(); ++i) {
            guard = guard && answer[i] == kGuard;
        }
        std::printf("channel kind %u first %u count %u: status %u value %u guard %s\n", c.kind,
                    c.first, c.count, status, value, guard ? "intact" : "broken");
    }
}

// Hostile reads through the driver: the output buffer has a guard behind what was asked.
void ProbeDriver() {
    HANDLE disk = CreateFileW(u"DSK1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        std::printf("driver open failed %u\n", GetLastError());
        return;
    }
    struct Case {
        DWORD first;
        DWORD count;
    };
    const Case cases[] = {{0, 17}, {0, 65535}, {0, 0}, {0xFFFFFFFFu, 2}, {0, 1}};
    for (const Case& c : cases) {
        DWORD in[2] = {c.first, c.count};
        const DWORD asked = c.count <= 16 ? c.count * 512 : 16 * 512;
        std::vector<BYTE> out(asked + kGuardBytes, kGuard);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(disk, IOCTL_DISK_READ, in, sizeof in, out.data(), asked,
                                  &returned, nullptr);
        DWORD error = ok ? 0 : GetLastError();
        bool guard = true;
        for (DWORD i = asked; i < out.size(); ++i) {
            guard = guard && out[i] == kGuard;
        }
        std::printf("driver first %u count %u: %s error %u returned %u guard %s\n", c.first,
                    c.count, ok ? "ok" : "refused", error, returned, guard ? "intact" : "broken");
    }
    CloseHandle(disk);
}

void ProbeMount(const std::u16string& name) {
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"\\Virtual File Disk\\*", &found);
    if (find == INVALID_HANDLE_VALUE) {
        std::printf("list failed %u\n", GetLastError());
    } else {
        do {
            std::printf("listed %s %u%s\n", Narrow(found.cFileName).c_str(), found.nFileSizeLow,
                        (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? " read-only"
                                                                                : "");
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    const std::u16string path = u"\\Virtual File Disk\\" + name;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("open failed %u\n", GetLastError());
    } else {
        DWORD size = GetFileSize(file, nullptr);
        std::string bytes;
        std::vector<char> chunk(5000); // not a multiple of a sector
        DWORD got = 0;
        while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
               got > 0) {
            bytes.append(chunk.data(), got);
        }
        std::printf("read size %u bytes %zu fnv %08x\n", size, bytes.size(), Fnv(bytes));
        CloseHandle(file);
    }
    HANDLE write = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("write open %s %u\n", write == INVALID_HANDLE_VALUE ? "refused" : "opened",
                GetLastError());
    HANDLE create = CreateFileW(u"\\Virtual File Disk\\NEW.BIN", GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("create %s %u\n", create == INVALID_HANDLE_VALUE ? "refused" : "made",
                GetLastError());
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    const std::u16string name = commandLine != nullptr ? commandLine : u"NK.BIN";
    // Made before the launcher's side attaches, so that its data area ends inside ours.
    SignalledBlock responses(u"VFDISK_RECV_CMNMEM", kBlockBytes + kGuardBytes);
    PartList parts;
    VirtualDiskSource source(u"\\Temp\\SetupKVR\\OsTool\\osdisk.bin", &parts, 2048, 512);
    SignalledBlock requests(u"VFDISK_SEND_CMNMEM", kBlockBytes);
    if (!responses.IsUsable() || !requests.IsUsable() || !source.IsServing()) {
        std::printf("blocks failed\n");
        return 1;
    }
    ProbeChannel(requests, responses);
    if (!Register()) {
        std::printf("registry failed\n");
        return 1;
    }
    HANDLE driver = ActivateDevice(kKey, 0);
    if (driver == nullptr || driver == INVALID_HANDLE_VALUE) {
        std::printf("activate failed %u\n", GetLastError());
        return 1;
    }
    ProbeDriver();
    ProbeMount(name);
    DeactivateDevice(driver);
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(u"\\Virtual File Disk\\*", &found);
    std::printf("after unload list %s %u\n", find == INVALID_HANDLE_VALUE ? "failed" : "listed",
                GetLastError());
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProfileKey);
    return 0;
}
