// File copy with progress on a temporary device root.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class CopyProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("copy-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root / "ROMDisk");
        std::filesystem::create_directories(root / ".instrument");
        ce_internal::SetDeviceRootForTesting(root);
        std::vector<char> bytes(3 * 1024 * 1024 + 17);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7);
        }
        std::ofstream(root / "ROMDisk" / "big.bin", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        size = bytes.size();
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    struct Seen {
        int calls = 0;
        LONGLONG lastTransferred = -1;
        LONGLONG total = 0;
        bool increasing = true;
        DWORD answerAfterFirst = PROGRESS_CONTINUE;
    };

    static DWORD Record(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER,
                        LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID data) {
        auto* seen = static_cast<Seen*>(data);
        seen->increasing = seen->increasing && transferred.QuadPart > seen->lastTransferred;
        seen->lastTransferred = transferred.QuadPart;
        seen->total = total.QuadPart;
        return seen->calls++ == 0 ? PROGRESS_CONTINUE : seen->answerAfterFirst;
    }

    std::filesystem::path root;
    std::size_t size = 0;
};

TEST_F(CopyProgressTest, ReportsEveryChunkUpToTheWholeFile) {
    Seen seen;
    ASSERT_TRUE(
        CopyFileExW(u"\\ROMDisk\\big.bin", u"\\ROMDisk\\copy.bin", Record, &seen, nullptr, 0));
    EXPECT_GE(seen.calls, 1);
    EXPECT_TRUE(seen.increasing);
    EXPECT_EQ(seen.total, static_cast<LONGLONG>(size));
    EXPECT_EQ(seen.lastTransferred, static_cast<LONGLONG>(size));
    EXPECT_EQ(std::filesystem::file_size(root / "ROMDisk" / "copy.bin"), size);
}

TEST_F(CopyProgressTest, StoppedCopyLeavesNoTarget) {
    for (DWORD answer : {PROGRESS_CANCEL, PROGRESS_STOP}) {
        Seen seen;
        seen.answerAfterFirst = answer;
        // A chunk is at most 1 MiB, so the second report comes before the end.
        EXPECT_FALSE(CopyFileExW(u"\\ROMDisk\\big.bin", u"\\ROMDisk\\stopped.bin", Record, &seen,
                                 nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
        EXPECT_FALSE(std::filesystem::exists(root / "ROMDisk" / "stopped.bin"));
        for (auto& entry : std::filesystem::directory_iterator(root / "ROMDisk")) {
            EXPECT_EQ(entry.path().filename().string().rfind(".~copy", 0), std::string::npos);
        }
    }
    BOOL cancel = TRUE;
    EXPECT_FALSE(CopyFileExW(u"\\ROMDisk\\big.bin", u"\\ROMDisk\\stopped.bin", nullptr, nullptr,
                             &cancel, 0));
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
}

TEST_F(CopyProgressTest, ACopyThatCannotBeFlushedLeavesTheTargetAsItWas) {
    // The copy is flushed to the disk before it takes the target's name; on a volume whose
    // flushes fail nothing is placed and the flush's error is reported.
    std::ofstream(root / "ROMDisk" / "old.bin") << "old";
    instrument::Config config;
    config.volumes.push_back({"\\ROMDisk", 1u << 30, 1u << 29, false, false, false, true});
    ce_internal::SetConfigForTesting(config);
    for (const char16_t* target : {u"\\ROMDisk\\old.bin", u"\\ROMDisk\\new.bin"}) {
        EXPECT_FALSE(CopyFileExW(u"\\ROMDisk\\big.bin", target, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    }
    ce_internal::SetConfigForTesting(instrument::Config{});
    EXPECT_EQ(std::filesystem::file_size(root / "ROMDisk" / "old.bin"), 3u);
    EXPECT_FALSE(std::filesystem::exists(root / "ROMDisk" / "new.bin"));
    for (auto& entry : std::filesystem::directory_iterator(root / "ROMDisk")) {
        EXPECT_EQ(entry.path().filename().string().rfind(".~copy", 0), std::string::npos);
    }
    // A file open for writing on that volume cannot be flushed either.
    ce_internal::SetConfigForTesting(config);
    HANDLE file = CreateFileW(u"\\ROMDisk\\old.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FlushFileBuffers(file));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    CloseHandle(file);
    ce_internal::SetConfigForTesting(instrument::Config{});
}

TEST_F(CopyProgressTest, ReplacesUnlessAskedNotTo) {
    std::ofstream(root / "ROMDisk" / "old.bin") << "old";
    ASSERT_TRUE(
        CopyFileExW(u"\\ROMDisk\\big.bin", u"\\ROMDisk\\old.bin", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::filesystem::file_size(root / "ROMDisk" / "old.bin"), size);
    EXPECT_FALSE(CopyFileExW(u"\\ROMDisk\\big.bin", u"\\ROMDisk\\old.bin", nullptr, nullptr,
                             nullptr, COPY_FILE_FAIL_IF_EXISTS));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(
        CopyFileExW(u"\\ROMDisk\\missing.bin", u"\\ROMDisk\\x.bin", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A program killed part way through a copy leaves neither the target nor a temporary of the
// copy, whether the copy would replace a file or not.
TEST_F(CopyProgressTest, CopyOfAKilledProgramLeavesNothing) {
    std::ofstream(root / "ROMDisk" / "old.bin") << "old";
    for (BOOL failIfExists : {TRUE, FALSE}) {
        SCOPED_TRACE(failIfExists ? "new file" : "replacing a file");
        const char16_t* target = failIfExists ? u"\\ROMDisk\\new.bin" : u"\\ROMDisk\\old.bin";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto killSelf = [](LARGE_INTEGER, LARGE_INTEGER transferred, LARGE_INTEGER,
                               LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE, LPVOID) -> DWORD {
                if (transferred.QuadPart > 0) {
                    ::raise(SIGKILL);
                }
                return PROGRESS_CONTINUE;
            };
            CopyFileExW(u"\\ROMDisk\\big.bin", target, killSelf, nullptr, nullptr,
                        failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(root / "ROMDisk")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "old.bin"}));
        std::ifstream old(root / "ROMDisk" / "old.bin");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
    }
}

} // namespace
