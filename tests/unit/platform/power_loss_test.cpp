// The write cache model through the platform's file calls: what a power cut keeps and loses.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "instrument/link/write_cache.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

class PowerLossTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("power-loss-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {"ROMDisk", "Temp", ".instrument"}) {
            fs::create_directories(root / folder);
        }
        Put("ROMDisk/kept.txt", "durable");
        ce_internal::SetDeviceRootForTesting(root);
        UseModel(false);
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(instrument::Config{});
        fs::remove_all(root);
    }

    void UseModel(bool torn, std::uint32_t seed = 1) {
        instrument::Config config;
        config.power.model = true;
        config.power.torn = torn;
        config.power.seed = seed;
        ce_internal::SetConfigForTesting(config);
    }
    void Put(const std::string& path, const std::string& text) {
        std::ofstream(root / path, std::ios::binary) << text;
    }
    std::string Get(const std::string& path) {
        std::ifstream in(root / path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& path) { return fs::exists(root / path); }
    instrument::power::CutReport Cut(bool torn = false, std::uint32_t seed = 1) {
        return instrument::power::ApplyPowerCut(root, root / ".instrument", torn, seed);
    }

    // Writes text through a handle, flushing the file when asked.
    static void Write(const char16_t* name, DWORD creation, const std::string& text, bool flush) {
        HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, creation, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        if (flush) {
            ASSERT_TRUE(FlushFileBuffers(file));
        }
        CloseHandle(file);
    }
    static void FlushFolder(const char16_t* name) {
        HANDLE folder = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(folder, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(FlushFileBuffers(folder));
        CloseHandle(folder);
    }

    fs::path root;
};

// What a file's bytes are after a cut, by whether the file and its folder were flushed.
TEST_F(PowerLossTest, AFileKeepsOnlyTheBytesAFlushMadeDurable) {
    struct Case {
        const char* name;
        bool flushFile;
        bool flushFolder;
        const char* after; // the file's bytes after the cut; null: no file
    };
    const Case cases[] = {
        {"rewritten, nothing flushed", false, false, "durable"},
        {"rewritten, the file flushed", true, false, "new bytes"},
        {"rewritten, its folder flushed", false, true, "new bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put("ROMDisk/kept.txt", "durable");
        Write(u"\\ROMDisk\\kept.txt", CREATE_ALWAYS, "new bytes", c.flushFile);
        if (c.flushFolder) {
            FlushFolder(u"\\ROMDisk");
        }
        EXPECT_EQ(Get("ROMDisk/kept.txt"), "new bytes");
        Cut();
        EXPECT_EQ(Get("ROMDisk/kept.txt"), c.after);
    }
}

TEST_F(PowerLossTest, ANewFileLastsOnlyOnceItsFolderIsFlushed) {
    Write(u"\\ROMDisk\\new.txt", CREATE_NEW, "flushed bytes", true);
    Cut();
    EXPECT_FALSE(Exists("ROMDisk/new.txt")) << "its name was never flushed";

    Write(u"\\ROMDisk\\new.txt", CREATE_NEW, "flushed bytes", true);
    FlushFolder(u"\\ROMDisk");
    Write(u"\\ROMDisk\\new.txt", OPEN_EXISTING, "later", false);
    Cut();
    EXPECT_EQ(Get("ROMDisk/new.txt"), "flushed bytes");
}

TEST_F(PowerLossTest, ARenameWithoutAFolderFlushIsUndone) {
    Put("ROMDisk/replaced.txt", "replaced");
    ASSERT_TRUE(MoveFileW(u"\\ROMDisk\\kept.txt", u"\\ROMDisk\\moved.txt"));
    Cut();
    EXPECT_EQ(Get("ROMDisk/kept.txt"), "durable");
    EXPECT_FALSE(Exists("ROMDisk/moved.txt"));
    // The platform's own copy flushes the copy and its folder: the copy and the rename before
    // it are durable both.
    ASSERT_TRUE(MoveFileW(u"\\ROMDisk\\kept.txt", u"\\ROMDisk\\moved.txt"));
    ASSERT_TRUE(CopyFileW(u"\\ROMDisk\\moved.txt", u"\\ROMDisk\\replaced.txt", FALSE));
    ASSERT_TRUE(MoveFileW(u"\\ROMDisk\\replaced.txt", u"\\ROMDisk\\again.txt"));
    Cut();
    EXPECT_FALSE(Exists("ROMDisk/kept.txt"));
    EXPECT_EQ(Get("ROMDisk/moved.txt"), "durable");
    EXPECT_EQ(Get("ROMDisk/replaced.txt"), "durable");
    EXPECT_FALSE(Exists("ROMDisk/again.txt"));
}

TEST_F(PowerLossTest, ADeleteWithoutAFolderFlushIsUndone) {
    fs::create_directories(root / "ROMDisk" / "empty");
    ASSERT_TRUE(DeleteFileW(u"\\ROMDisk\\kept.txt"));
    ASSERT_TRUE(RemoveDirectoryW(u"\\ROMDisk\\empty"));
    ASSERT_TRUE(CreateDirectoryW(u"\\ROMDisk\\made", nullptr));
    Cut();
    EXPECT_EQ(Get("ROMDisk/kept.txt"), "durable");
    EXPECT_TRUE(fs::is_directory(root / "ROMDisk" / "empty"));
    EXPECT_FALSE(Exists("ROMDisk/made"));

    ASSERT_TRUE(DeleteFileW(u"\\ROMDisk\\kept.txt"));
    FlushFolder(u"\\ROMDisk");
    Cut();
    EXPECT_FALSE(Exists("ROMDisk/kept.txt"));
}

// A disk that lies (flush_ignored): its flushes succeed, the file's, the folder's and the
// platform's own copy's, but a cut finds everything since the boot still in the write cache.
TEST_F(PowerLossTest, AVolumeThatIgnoresFlushesKeepsNothingTheyShouldHaveMadeDurable) {
    instrument::Config config;
    config.power.model = true;
    instrument::Volume lying;
    lying.path = "\\ROMDisk";
    lying.capacity = lying.free = 1 << 20;
    lying.flushIgnored = true;
    config.volumes.push_back(lying);
    ce_internal::SetConfigForTesting(config);
    Write(u"\\ROMDisk\\kept.txt", CREATE_ALWAYS, "new bytes", true);
    Write(u"\\ROMDisk\\new.txt", CREATE_NEW, "flushed bytes", true);
    FlushFolder(u"\\ROMDisk");
    ASSERT_TRUE(CopyFileW(u"\\ROMDisk\\new.txt", u"\\ROMDisk\\copy.txt", FALSE));
    Cut();
    EXPECT_EQ(Get("ROMDisk/kept.txt"), "durable");
    EXPECT_FALSE(Exists("ROMDisk/new.txt"));
    EXPECT_FALSE(Exists("ROMDisk/copy.txt"));
}

// \Temp is RAM: the cold boot empties it; the model keeps no records of it.
TEST_F(PowerLossTest, TempIsNotModelledAsAPersistentVolume) {
    Write(u"\\Temp\\scratch.txt", CREATE_NEW, "scratch", false);
    EXPECT_FALSE(Exists(".instrument/power/log"));
    Write(u"\\ROMDisk\\kept.txt", OPEN_EXISTING, "X", false);
    EXPECT_TRUE(Exists(".instrument/power/log"));
}

// The records cost nothing when the model is off: a cut then loses nothing.
TEST_F(PowerLossTest, WithoutTheModelNothingIsRecorded) {
    ce_internal::SetConfigForTesting(instrument::Config{});
    Write(u"\\ROMDisk\\kept.txt", CREATE_ALWAYS, "unflushed", false);
    ASSERT_TRUE(DeleteFileW(u"\\ROMDisk\\kept.txt"));
    Cut();
    EXPECT_FALSE(Exists("ROMDisk/kept.txt"));
    EXPECT_FALSE(Exists(".instrument/power/log"));
}

// A torn write keeps a prefix of the last unflushed write that ends on a sector's boundary.
TEST_F(PowerLossTest, ATornWriteKeepsWholeSectorsOnly) {
    const std::string old(2048, 'o');
    const std::string fresh(1500, 'n');
    bool someTorn = false;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Put("ROMDisk/kept.txt", old);
        UseModel(true, seed);
        HANDLE file = CreateFileW(u"\\ROMDisk\\kept.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_EQ(SetFilePointer(file, 100, nullptr, FILE_BEGIN), 100u);
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(file, fresh.data(), static_cast<DWORD>(fresh.size()), &written, nullptr));
        CloseHandle(file);
        const auto report = Cut(true, seed);
        const std::string after = Get("ROMDisk/kept.txt");
        ASSERT_EQ(after.size(), old.size());
        const std::size_t kept = after.find_first_not_of('n', 100) - 100;
        EXPECT_EQ(after.substr(0, 100), old.substr(0, 100));
        EXPECT_EQ(after.substr(100 + kept), old.substr(100 + kept));
        EXPECT_TRUE(kept == 0 || (100 + kept) % 512 == 0) << kept << " bytes kept";
        EXPECT_EQ(report.torn, kept > 0);
        someTorn = someTorn || kept > 0;
    }
    EXPECT_TRUE(someTorn);
}

// The records are whole before the change they undo: a program killed in the middle of its
// writes leaves what a cut needs to put the file back.
TEST_F(PowerLossTest, TheRecordsOutliveAProgramKilledInTheMiddleOfAWrite) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE file = CreateFileW(u"\\ROMDisk\\kept.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
        const std::string chunk(4096, 'k');
        for (int i = 0;; ++i) {
            DWORD written = 0;
            WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
            if (i == 3) {
                ::raise(SIGKILL);
            }
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(fs::file_size(root / "ROMDisk" / "kept.txt"), 4u * 4096);
    Cut();
    EXPECT_EQ(Get("ROMDisk/kept.txt"), "durable");
}

} // namespace
