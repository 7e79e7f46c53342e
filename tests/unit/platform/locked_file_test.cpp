// Files that the instrument's configuration keeps locked for a number of attempts to delete,
// move or write them; the attempts are counted in the instrument's state.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char16_t kLocked[] = u"\\ROMDisk2\\Temp\\SetupMain.exe";

DWORD Outcome(BOOL ok) {
    return ok ? ERROR_SUCCESS : GetLastError();
}

DWORD OpenAndClose(const char16_t* name, DWORD access, DWORD creation) {
    HANDLE h = CreateFileW(name, access, 0, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    CloseHandle(h);
    return ERROR_SUCCESS;
}

class LockedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("locked-file-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / ".instrument");
        fs::create_directories(root / "ROMDisk2" / "Temp");
        ce_internal::SetDeviceRootForTesting(root);
        Lock(2);
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(instrument::Config{});
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Configures the file to stay locked for `attempts` attempts, counted afresh.
    void Lock(std::uint32_t attempts) {
        std::error_code ec;
        fs::remove(root / ".instrument" / "locked_files.state", ec);
        std::string error;
        auto config = instrument::ParseConfig(
            "[[locked_file]]\npath = \"\\\\ROMDisk2\\\\Temp\\\\SetupMain.exe\"\nattempts = " +
                std::to_string(attempts) + "\n",
            error);
        ASSERT_TRUE(config) << error;
        ce_internal::SetConfigForTesting(*config);
    }

    void Put(const std::string& relative, const std::string& bytes = "launcher") {
        std::ofstream(root / relative, std::ios::binary) << bytes;
    }
    bool Exists(const std::string& relative) const { return fs::exists(root / relative); }

    fs::path root;
};

struct LockCase {
    const char* what;
    std::function<DWORD()> attempt;
    const char* left; // the file that holds the bytes after the released attempt
};

TEST_F(LockedFileTest, DeletingMovingAndWritingFailUntilTheFileIsReleased) {
    const LockCase cases[] = {
        {"delete", [] { return Outcome(DeleteFileW(u"\\romdisk2\\TEMP\\setupmain.EXE")); },
         nullptr},
        {"move away", [] { return Outcome(MoveFileW(kLocked, u"\\ROMDisk2\\Temp\\Old.exe")); },
         "ROMDisk2/Temp/Old.exe"},
        {"open for writing",
         [] { return OpenAndClose(u"/ROMDisk2/Temp/SetupMain.exe", GENERIC_WRITE, OPEN_EXISTING); },
         "ROMDisk2/Temp/SetupMain.exe"},
        {"replace", [] { return OpenAndClose(kLocked, GENERIC_WRITE, CREATE_ALWAYS); },
         "ROMDisk2/Temp/SetupMain.exe"},
        {"truncate",
         [] { return OpenAndClose(kLocked, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING); },
         "ROMDisk2/Temp/SetupMain.exe"},
        {"copy over", [] { return Outcome(CopyFileW(u"\\ROMDisk2\\Other.exe", kLocked, FALSE)); },
         "ROMDisk2/Temp/SetupMain.exe"},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.what);
        Lock(2);
        Put("ROMDisk2/Temp/SetupMain.exe");
        Put("ROMDisk2/Other.exe", "other");
        EXPECT_EQ(c.attempt(), ERROR_ACCESS_DENIED);
        // Reading is no attempt: it works while the file is locked and is not counted.
        EXPECT_EQ(OpenAndClose(kLocked, GENERIC_READ, OPEN_EXISTING), ERROR_SUCCESS);
        EXPECT_EQ(Outcome(CopyFileW(kLocked, u"\\ROMDisk2\\Copy.exe", FALSE)), ERROR_SUCCESS);
        EXPECT_EQ(c.attempt(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(Exists("ROMDisk2/Temp/SetupMain.exe"));
        EXPECT_EQ(c.attempt(), ERROR_SUCCESS);
        if (c.left == nullptr) {
            EXPECT_FALSE(Exists("ROMDisk2/Temp/SetupMain.exe"));
        } else {
            EXPECT_TRUE(Exists(c.left));
        }
        fs::remove_all(root / "ROMDisk2");
        fs::create_directories(root / "ROMDisk2" / "Temp");
    }
}

TEST_F(LockedFileTest, AttemptsOnAMissingFileAreNotCounted) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Outcome(DeleteFileW(kLocked)), ERROR_FILE_NOT_FOUND);
    }
    // Creating it is no attempt on a locked file either.
    EXPECT_EQ(OpenAndClose(kLocked, GENERIC_WRITE, CREATE_NEW), ERROR_SUCCESS);
    EXPECT_EQ(Outcome(DeleteFileW(kLocked)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Outcome(DeleteFileW(kLocked)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Outcome(DeleteFileW(kLocked)), ERROR_SUCCESS);
}

TEST_F(LockedFileTest, OnlyTheConfiguredFileIsLocked) {
    Put("ROMDisk2/Temp/SetupMain.exe");
    Put("ROMDisk2/Temp/SetupMain.ex");
    fs::create_directories(root / "ROMDisk2" / "Temp2");
    Put("ROMDisk2/Temp2/SetupMain.exe");
    EXPECT_EQ(Outcome(DeleteFileW(u"\\ROMDisk2\\Temp\\SetupMain.ex")), ERROR_SUCCESS);
    EXPECT_EQ(Outcome(DeleteFileW(u"\\ROMDisk2\\Temp2\\SetupMain.exe")), ERROR_SUCCESS);
    EXPECT_EQ(Outcome(DeleteFileW(kLocked)), ERROR_ACCESS_DENIED);
}

TEST_F(LockedFileTest, LockedFileEntriesNeedACePath) {
    std::string error;
    auto config = instrument::ParseConfig(
        "[[locked_file]]\npath = \"\\\\A\\\\b.exe\"\n[[locked_file]]\npath = \"\\\\C\"\n"
        "attempts = 0\n",
        error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->lockedFiles.size(), 2u);
    EXPECT_EQ(config->lockedFiles[0].path, "\\A\\b.exe");
    EXPECT_EQ(config->lockedFiles[0].attempts, 1u);
    EXPECT_EQ(config->lockedFiles[1].attempts, 0u);
    for (const char* bad : {"[[locked_file]]\npath = \"A\\\\b.exe\"\n",
                            "[[locked_file]]\npath = \"\\\\A\"\nattempts = -1\n",
                            "[[locked_file]]\nattempts = 2\n"}) {
        SCOPED_TRACE(bad);
        error.clear();
        EXPECT_FALSE(instrument::ParseConfig(bad, error));
        EXPECT_NE(error.find("locked_file"), std::string::npos);
    }
}

} // namespace
