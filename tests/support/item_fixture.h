// A temporary instrument root for tests of update items: a status queue of the test's own,
// the texts the items posted, package files on the root, and fresh run-wide state.
#pragma once

#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "instrument/link/kernel_objects_reap.h"
#include "items/run_state.h"
#include "items/update_item.h"
#include "package/cursor_list.h"
#include "test_name.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

class ItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("items-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / ".instrument");
        for (const char* folder : {"ROMDisk", "ROMDisk2", "Storage Card", "Temp", "Windows"}) {
            std::filesystem::create_directories(root / folder);
        }
        ce_internal::SetDeviceRootForTesting(root);
        ce_internal::SetConfigForTesting(instrument::Config{});
        stateDir = ce_internal::StateDir();
        ce_reap::ResetKernelObjects(stateDir);
        ResetRunState();
        queue = std::make_unique<StatusQueue>(NameOfThisTest(u"ITEMQ_").c_str());
        ASSERT_TRUE(queue->IsUsable());
    }

    void TearDown() override {
        if (packageFile != nullptr) {
            CloseHandle(packageFile);
        }
        queue.reset();
        ResetRunState();
        ce_reap::ResetKernelObjects(stateDir);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static void ResetRunState() {
        skipBootloader = skipBitmap = skipBitmap2 = skipBitmap3 = false;
        skipOs = skipBackupOs = skipServiceTool = false;
        configurationCode = 0;
        suppressRelaunch = false;
        relaunchRegistered = false;
        threadLetGo = false;
        delete osPartList;
        osPartList = nullptr;
        delete backupOsPartList;
        backupOsPartList = nullptr;
    }

    // Every text posted so far, in order; progress records are passed over.
    std::vector<std::u16string> Texts() {
        std::vector<std::u16string> texts;
        StatusRecord record{};
        while (queue->TakeRecord(record)) {
            if (record.kind == kStatusText) {
                texts.emplace_back(record.text);
            }
        }
        return texts;
    }

    std::filesystem::path Host(const std::string& relative) const { return root / relative; }

    void WriteHostFile(const std::string& relative, const std::string& bytes) {
        std::filesystem::create_directories(Host(relative).parent_path());
        std::ofstream out(Host(relative), std::ios::binary);
        out << bytes;
    }

    // Writes the bytes as "\\ROMDisk\\package.bin" and opens it the way the package reader
    // does; the record describes `length` bytes at `offset`, with their check value.
    PayloadRecord Package(const std::string& bytes, DWORD offset, DWORD length) {
        WriteHostFile("ROMDisk/package.bin", bytes);
        packageFile = CreateFileW(u"\\ROMDisk\\package.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(packageFile, INVALID_HANDLE_VALUE);
        DWORD sum = 0;
        for (DWORD i = offset; i < offset + length && i < bytes.size(); ++i) {
            sum += static_cast<unsigned char>(bytes[i]);
        }
        return PayloadRecord{packageFile, offset, length, ~sum, nullptr, 0};
    }

    static std::string SomeBytes(std::size_t count, unsigned seed = 1) {
        std::mt19937 random(seed);
        std::string bytes(count, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random() & 0xFF);
        }
        return bytes;
    }

    std::filesystem::path root;
    std::filesystem::path stateDir;
    std::unique_ptr<StatusQueue> queue;
    HANDLE packageFile = nullptr;
};
