// The instrument's side of vdisk_bench: the launcher's parts of an OS image write, timed.
//   vdisk_bench_program PACKAGE HEAD PART...     each payload as OFFSET:LENGTH:CHECK
// It unpacks the disk head (the image entry's folder) as the OS image item does, then
//  - "mount": serves the disk (VirtualDiskSource over the parts), loads "\Windows\vfdisk.dll"
//    and reads "\Virtual File Disk\NK.BIN" whole in 64 KiB pieces;
//  - "direct": unpacks each part the same way and reads "\Temp\SetupKVR\nksub.bin" whole;
//  - "exchange": plays the driver on the named blocks and times 16-sector reads of the head.
//   vdisk_bench_program start ...                times runs of this program that do nothing
//   vdisk_bench_program empty ...                (such a run) ends at once with 0
// Output lines: "mount SECONDS BYTES PEAK-KIB", "direct SECONDS BYTES", "exchange MEDIAN-US",
// "start MEDIAN-MS LEAST-MS",
// where PEAK-KIB is this process's peak resident size during the mounted read.
#include "ce/devices.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/winmain.h"
#include "channels/shared_block.h"
#include "items/image_items.h"
#include "items/virtual_disk_source.h"
#include "package/cursor_list.h"
#include "tests/programs/vfdisk_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using vfdisk_registry::kKey;
using vfdisk_registry::kProfileKey;
using vfdisk_registry::Register;

bool ParseRecord(const std::string& text, HANDLE package, PayloadRecord& out) {
    unsigned long offset = 0;
    unsigned long length = 0;
    unsigned long check = 0;
    if (std::sscanf(text.c_str(), "%lu:%lu:%lx", &offset, &length, &check) != 3) {
        return false;
    }
    out = PayloadRecord{package,
                        static_cast<DWORD>(offset),
                        static_cast<DWORD>(length),
                        static_cast<DWORD>(check),
                        nullptr,
                        0};
    return true;
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a file whole in 64 KiB pieces; the bytes read, -1 on failure.
long long ReadWhole(const char16_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    std::vector<char> chunk(64 * 1024);
    long long total = 0;
    DWORD got = 0;
    while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) &&
           got > 0) {
        total += got;
    }
    CloseHandle(file);
    return total;
}

// The peak resident size since the last reset, in KiB.
long PeakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

int Mount(PartList& parts) {
    VirtualDiskSource source(u"\\Temp\\SetupKVR\\OsTool\\osdisk.bin", &parts, 2048, 512);
    if (!Register()) {
        return 1;
    }
    HANDLE driver = ActivateDevice(kKey, 0);
    if (driver == nullptr || driver == INVALID_HANDLE_VALUE) {
        std::printf("activate failed %u\n", GetLastError());
        return 1;
    }
    ResetPeak();
    const auto start = Clock::now();
    const long long bytes = ReadWhole(u"\\Virtual File Disk\\NK.BIN");
    const double seconds = Since(start);
    std::printf("mount %.6f %lld %ld\n", seconds, bytes, PeakKib());
    DeactivateDevice(driver);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProfileKey);
    return bytes > 0 ? 0 : 1;
}

int Direct(std::vector<std::unique_ptr<OsPartItem>>& items) {
    WCHAR path[MAX_PATH];
    const auto start = Clock::now();
    long long bytes = 0;
    for (auto& item : items) {
        if (!item->ExtractPart(path, MAX_PATH)) {
            return 1;
        }
        const long long got = ReadWhole(path);
        if (got < 0) {
            return 1;
        }
        bytes += got;
    }
    std::printf("direct %.6f %lld\n", Since(start), bytes);
    DeleteFileW(u"\\Temp\\SetupKVR\\nksub.bin");
    return 0;
}

int Exchange(PartList& parts) {
    constexpr DWORD kBlock = 8208;
    VirtualDiskSource source(u"\\Temp\\SetupKVR\\OsTool\\osdisk.bin", &parts, 2048, 512);
    SignalledBlock requests(u"VFDISK_SEND_CMNMEM", kBlock);
    SignalledBlock responses(u"VFDISK_RECV_CMNMEM", kBlock);
    std::vector<BYTE> request(kBlock);
    std::vector<BYTE> answer(kBlock);
    std::vector<double> times;
    for (int i = 0; i < 2000; ++i) {
        const DWORD kind = 3;
        const DWORD first = static_cast<DWORD>((i * 16) % 48);
        const WORD count = 16;
        std::memcpy(request.data(), &kind, 4);
        std::memcpy(request.data() + 4, &first, 4);
        std::memcpy(request.data() + 8, &count, 2);
        const auto start = Clock::now();
        requests.Send(request.data());
        if (!responses.WaitReceive(answer.data(), nullptr, 5000)) {
            return 1;
        }
        times.push_back(Since(start) * 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("exchange %.2f\n", times[times.size() / 2]);
    return 0;
}

// 100 runs of "\Windows\vdiskbench.exe empty", each timed from CreateProcessW to the end of
// the wait for it: what a program pays to start and end on the instrument.
int StartEnd() {
    std::vector<double> times;
    for (int i = 0; i < 100; ++i) {
        WCHAR arguments[] = u"empty";
        PROCESS_INFORMATION process = {};
        const auto start = Clock::now();
        if (!CreateProcessW(u"\\Windows\\vdiskbench.exe", arguments, nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, nullptr, &process)) {
            std::printf("start failed %u\n", GetLastError());
            return 1;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        times.push_back(Since(start) * 1e3);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        if (code != 0) {
            std::printf("start exit code %u\n", code);
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("start %.3f %.3f\n", times[times.size() / 2], times.front());
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::string line;
    for (const char16_t* c = commandLine; c != nullptr && *c != 0; ++c) {
        line += static_cast<char>(*c);
    }
    std::vector<std::string> args;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            args.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    if (!args.empty() && args[0] == "empty") {
        return 0;
    }
    if (!args.empty() && args[0] == "start") {
        return StartEnd();
    }
    if (args.size() < 4) {
        std::printf("usage: MODE PACKAGE HEAD PART...\n");
        return 2;
    }
    std::u16string packagePath(args[1].begin(), args[1].end());
    HANDLE package = CreateFileW(packagePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (package == INVALID_HANDLE_VALUE) {
        std::printf("package failed %u\n", GetLastError());
        return 1;
    }
    PayloadRecord head{};
    if (!ParseRecord(args[2], package, head)) {
        return 2;
    }
    // The head's folder brings the driver and the disk head, as the OS image item unpacks it.
    WCHAR path[MAX_PATH];
    OsPartItem headItem(head, 0);
    if (!headItem.ExtractPart(path, MAX_PATH)) {
        std::printf("head failed\n");
        return 1;
    }
    std::vector<std::unique_ptr<OsPartItem>> items;
    PartList parts;
    for (std::size_t i = 3; i < args.size(); ++i) {
        PayloadRecord record{};
        if (!ParseRecord(args[i], package, record)) {
            return 2;
        }
        items.push_back(std::make_unique<OsPartItem>(record, 0));
        OsPartItem* item = items.back().get();
        parts.Last();
        parts.InsertAfter(&item, sizeof item);
    }
    int rc = 2;
    if (args[0] == "mount") {
        rc = Mount(parts);
    } else if (args[0] == "direct") {
        rc = Direct(items);
    } else if (args[0] == "exchange") {
        rc = Exchange(parts);
    }
    CloseHandle(package);
    return rc;
}
