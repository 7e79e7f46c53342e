// libFuzzer target over the package reader: marker search, header and table checks and the
// item list construction (items are made and verify their payloads, none runs).
//
// Input: byte 0 picks the start stage (modulo 12); byte 1 holds option bits; the rest is the
// package. Bits of byte 1:
//   0  the rest is the whole launcher file (otherwise it follows a small image and the marker)
//   1  put the right check value of the table block into the header
//   2  put the right check values of the payloads into the table
//   3  no-skip option, 4  reset-pause option
// The repair bits let the fuzzer reach the list construction without solving check values.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "items/run_state.h"
#include "package/cursor_list.h"
#include "update/setup_package.h"
#include "wire/container.h"
#include "wire/type_codes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FuzzPackage : public ExecutablePackage {
  public:
    using ExecutablePackage::ExecutablePackage;
    void Exercise() {
        if (Open() && ReadTable() && BuildItemList()) {
            for (DWORD stage : {0u, 1u, 2u, 9u}) {
                StageOffset(stage);
            }
        }
    }
};

struct Setting {
    fs::path root;
    fs::path launcher;
    StatusQueue* queue = nullptr;
    std::atomic<bool> stop{false};
    std::thread drain;
};

Setting* setting = nullptr;

void Cleanup() {
    if (setting == nullptr) {
        return;
    }
    setting->stop = true;
    if (setting->drain.joinable()) {
        setting->drain.join();
    }
    delete setting->queue;
    std::error_code ec;
    fs::remove_all(setting->root, ec);
}

std::uint32_t Load32(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

void Store32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t v) {
    std::memcpy(bytes.data() + at, &v, sizeof(v));
}

// Repairs the check values of a package that begins at `start` of `file`.
void Repair(std::vector<unsigned char>& file, std::size_t start, bool table, bool payloads) {
    if (file.size() < start + kPackageHeaderSize) {
        return;
    }
    const std::uint32_t blockSize = Load32(file, start);
    if (blockSize <= kPackageHeaderSize || blockSize > file.size() - start) {
        return;
    }
    const std::size_t tableStart = start + kPackageHeaderSize;
    const std::size_t tableSize = blockSize - kPackageHeaderSize;
    if (payloads) {
        std::uint64_t position = start + blockSize;
        for (std::size_t at = 0; at + kPackageEntrySize <= tableSize; at += kPackageEntrySize) {
            PackageEntry entry = EntryAt(file.data() + tableStart, at);
            if (IsTableTerminator(entry)) {
                break;
            }
            if (position + entry.payloadLength <= file.size()) {
                Store32(file, tableStart + at + 4,
                        CheckValue(file.data() + position, entry.payloadLength));
            }
            position += entry.payloadLength;
        }
    }
    if (table) {
        Store32(file, start + 4, CheckValue(file.data() + tableStart, tableSize));
    }
}

void Put(std::vector<unsigned char>& out, std::uint32_t v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// A framed input with check values left to the repair bits: {stage, order, typeCode, length}.
std::vector<unsigned char> Seed(std::uint8_t startStage, std::uint8_t bits,
                                const std::vector<std::array<std::uint32_t, 4>>& entries,
                                std::size_t extra = 0) {
    std::vector<unsigned char> table;
    std::size_t payloads = 0;
    for (const auto& e : entries) {
        Put(table, e[3]);
        Put(table, 0);
        Put(table, e[1]);
        Put(table, e[0]);
        Put(table, e[2]);
        Put(table, 0);
        payloads += e[3];
    }
    table.insert(table.end(), extra, 0);
    std::vector<unsigned char> out = {startStage, bits};
    Put(out, static_cast<std::uint32_t>(table.size() + kPackageHeaderSize));
    Put(out, 0);
    out.insert(out.end(), table.begin(), table.end());
    for (std::size_t i = 0; i < payloads; ++i) {
        out.push_back(static_cast<unsigned char>(i * 7 + 3));
    }
    return out;
}

// An empty corpus folder given on the command line gets a few packages to start from.
void WriteSeeds(int argc, char** argv) {
    fs::path corpus;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (argv[i][0] != '-' && fs::is_directory(argv[i], ec)) {
            corpus = argv[i];
            break;
        }
    }
    std::error_code ec;
    if (corpus.empty() || !fs::is_empty(corpus, ec)) {
        return;
    }
    const std::vector<std::array<std::uint32_t, 4>> shipped = {
        {0, 0, 1, 16},  {0, 1, 21, 9}, {2, 0, 50, 21}, {2, 1, 50, 3},
        {2, 2, 51, 10}, {1, 0, 17, 2}, {1, 1, 50, 49}, {9, 0, 10, 54}};
    std::vector<std::array<std::uint32_t, 4>> everyCode;
    for (std::uint32_t code = 1; code <= 51; ++code) {
        if (DescribeTypeCode(code).action != EntryAction::Fail) {
            everyCode.push_back({code % 4, 52 - code, code, code % 5});
        }
    }
    std::vector<std::vector<unsigned char>> seeds = {
        Seed(0, 0x06, shipped),     Seed(2, 0x16, shipped),   Seed(9, 0x06, shipped),
        Seed(1, 0x0E, everyCode),   Seed(0, 0x06, everyCode), Seed(0, 0x06, shipped, 24),
        Seed(0, 0x00, shipped, 10),
    };
    int n = 0;
    for (const auto& seed : seeds) {
        std::ofstream out(corpus / ("seed-" + std::to_string(++n)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()),
                  static_cast<std::streamsize>(seed.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    WriteSeeds(*argc, *argv);
    setting = new Setting;
    setting->root = fs::temp_directory_path() / ("package-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(setting->root / ".instrument");
    fs::create_directories(setting->root / "ROMDisk");
    setting->launcher = setting->root / "ROMDisk" / "Setup.exe";
    ce_internal::SetDeviceRootForTesting(setting->root);
    ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
    setting->queue = new StatusQueue(u"PACKAGE_FUZZ");
    // Progress records are taken away as they come, so the queue never fills.
    setting->drain = std::thread([] {
        StatusRecord record;
        while (!setting->stop) {
            if (!setting->queue->TakeRecord(record)) {
                Sleep(1);
            }
        }
    });
    std::atexit(Cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const DWORD startStage = data[0] % 12;
    const std::uint8_t bits = data[1];
    std::vector<unsigned char> file;
    std::size_t packageStart = 0;
    if ((bits & 1) == 0) {
        file.assign(200, 'x');
        std::memcpy(file.data() + 50, kPackageMarker, kPackageMarkerLength);
        file.insert(file.end(), kPackageMarker, kPackageMarker + kPackageMarkerLength);
        packageStart = file.size();
    }
    file.insert(file.end(), data + 2, data + size);
    if ((bits & 1) == 0) {
        Repair(file, packageStart, (bits & 2) != 0, (bits & 4) != 0);
    }
    {
        std::ofstream out(setting->launcher, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    {
        FuzzPackage package(setting->queue, startStage, (bits & 16) != 0, (bits & 8) != 0);
        package.Exercise();
    }
    // The part lists hold items of the package just destroyed.
    for (CursorList* list : {osPartList, backupOsPartList}) {
        if (list != nullptr) {
            list->Clear();
        }
    }
    suppressRelaunch = false;
    return 0;
}
