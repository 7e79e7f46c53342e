// Free space and volume information, answered from the instrument's configured volumes.
#include "ce/kernel.h"
#include "ce/storage.h"
#include "ce_testing/runtime.h"
#include "instrument/link/volume_use.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The space a staged package needs on an external medium: 24 MiB.
constexpr ULONGLONG kNeeded = 24u << 20;

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root =
            fs::temp_directory_path() / ("storage-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {".instrument", "ROMDisk", "ROMDisk2/Temp", "Storage Card/Inner",
                                   "Windows", "Broken", "Full", "Almost"}) {
            fs::create_directories(root / folder);
        }
        std::ofstream(root / "ROMDisk2" / "file.bin") << "x";
        outside = root.string() + "-outside";
        ce_internal::SetDeviceRootForTesting(root);
        instrument::Config config;
        config.volumes = {
            {"\\ROMDisk", 1000, 600, false, false},
            {"\\ROMDisk2", 2000, 700, false, false},
            {"\\Storage Card", 3000, 800, true, false},
            {"\\Storage Card\\Inner", 4000, 900, false, false},
            {"\\Broken", 5000, 1000, false, true},
            {"\\Full", 1u << 30, kNeeded, false, false},
            {"\\Almost", 1u << 30, kNeeded - 1, false, false},
        };
        ce_internal::SetConfigForTesting(config);
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(instrument::Config{});
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(outside, ec);
    }
    fs::path root;
    // Beside the root: where another program keeps what it moves onto a volume.
    fs::path outside;
};

struct SpaceCase {
    const char16_t* path;
    DWORD error; // 0: answered
    ULONGLONG total;
    ULONGLONG free;
};

// Once an instrument booted the root, what the volume's files take since then comes off its
// free space, and writes past it fail with nothing written.
TEST_F(StorageTest, TheRoomOfAVolumeIsCountedFromTheBoot) {
    auto freeOf = [](const char16_t* folder) {
        ULARGE_INTEGER free{};
        EXPECT_TRUE(GetDiskFreeSpaceExW(folder, &free, nullptr, nullptr));
        return free.QuadPart;
    };
    std::ofstream(root / "ROMDisk" / "before.bin") << std::string(50, 'b');
    ASSERT_TRUE(instrument::RecordVolumesAtBoot(root, root / ".instrument",
                                                ce_internal::InstrumentConfig().volumes));
    EXPECT_EQ(freeOf(u"\\ROMDisk"), 600u);

    HANDLE file =
        CreateFileW(u"\\ROMDisk\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string bytes(600, 'n');
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), 100, &written, nullptr));
    EXPECT_EQ(freeOf(u"\\ROMDisk"), 500u);
    EXPECT_FALSE(WriteFile(file, bytes.data(), 501, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fs::file_size(root / "ROMDisk" / "new.bin"), 100u);
    EXPECT_TRUE(WriteFile(file, bytes.data(), 500, &written, nullptr));
    EXPECT_EQ(freeOf(u"\\ROMDisk"), 0u);
    // Rewriting what is there takes no room.
    EXPECT_NE(SetFilePointer(file, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_TRUE(WriteFile(file, bytes.data(), 600, &written, nullptr));
    CloseHandle(file);
    EXPECT_FALSE(CopyFileW(u"\\ROMDisk2\\file.bin", u"\\ROMDisk\\copy.bin", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(fs::exists(root / "ROMDisk" / "copy.bin"));
    // Files taken away give their room back, those there at boot as well.
    EXPECT_TRUE(DeleteFileW(u"\\ROMDisk\\new.bin"));
    EXPECT_TRUE(DeleteFileW(u"\\ROMDisk\\before.bin"));
    EXPECT_EQ(freeOf(u"\\ROMDisk"), 650u);

    // A volume inside another takes from its own room only.
    std::ofstream(root / "Storage Card" / "Inner" / "x.bin") << std::string(40, 'x');
    EXPECT_EQ(freeOf(u"\\Storage Card"), 800u);
    EXPECT_EQ(freeOf(u"\\Storage Card\\Inner"), 860u);

    // Without the record of a boot the configured free space stands.
    fs::remove(root / ".instrument" / instrument::kVolumeStateFile);
    EXPECT_EQ(freeOf(u"\\Storage Card\\Inner"), 900u);
}

// Writes are refused at exactly the byte where the room ends, also once the volume's folders
// are kept between writes (a large folder makes the process keep them) and the state of the
// boot is not read again: whatever another program changed on the volume since, and a new
// boot's record, count at the next write.
TEST_F(StorageTest, TheRoomFollowsOtherProgramsAndANewBootBetweenWrites) {
    const fs::path disk = root / "ROMDisk";
    fs::create_directories(disk / "Big");
    for (int i = 0; i < 200; ++i) {
        std::ofstream(disk / "Big" / ("Empty" + std::to_string(i)));
    }
    std::ofstream(disk / "boot.bin") << std::string(100, 'b');
    fs::create_directories(outside / "Away");
    std::ofstream(outside / "Away" / "a.bin") << std::string(120, 'a');
    ASSERT_TRUE(instrument::RecordVolumesAtBoot(root, root / ".instrument",
                                                ce_internal::InstrumentConfig().volumes));
    HANDLE file =
        CreateFileW(u"\\ROMDisk\\Big\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string bytes(600, 'n');
    struct Case {
        const char* what;
        std::function<void()> change; // by another program
        DWORD write;
        bool fits;
    } cases[] = {
        {"a first write", [] {}, 100, true},
        {"another program takes 450 bytes",
         [&] { std::ofstream(disk / "other.bin") << std::string(450, 'o'); }, 51, false},
        {"what is left", [] {}, 50, true},
        {"nothing left", [] {}, 1, false},
        {"the other program's file is taken away", [&] { fs::remove(disk / "other.bin"); }, 450,
         true},
        {"full again", [] {}, 1, false},
        {"a file there at boot is cut short", [&] { fs::resize_file(disk / "boot.bin", 0); }, 1,
         true},
        {"a folder with 120 bytes moves in",
         [&] { fs::rename(outside / "Away", disk / "Big" / "Away"); }, 1, false},
        {"and moves out again", [&] { fs::rename(disk / "Big" / "Away", outside / "Away"); }, 99,
         true},
        {"full once more", [] {}, 1, false},
        {"a new boot records what is there",
         [&] {
             ASSERT_TRUE(instrument::RecordVolumesAtBoot(root, root / ".instrument",
                                                         ce_internal::InstrumentConfig().volumes));
         },
         600, true},
        {"full after the new boot's room", [] {}, 1, false},
        {"a boot after the file was cut short records less",
         [&] {
             fs::resize_file(disk / "Big" / "new.bin", 0);
             SetFilePointer(file, 0, nullptr, FILE_BEGIN);
             ASSERT_TRUE(instrument::RecordVolumesAtBoot(root, root / ".instrument",
                                                         ce_internal::InstrumentConfig().volumes));
         },
         601, false},
        {"its room", [] {}, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        DWORD written = 12345;
        EXPECT_EQ(WriteFile(file, bytes.data(), c.write, &written, nullptr) != FALSE, c.fits);
        if (c.fits) {
            EXPECT_EQ(written, c.write);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
            EXPECT_EQ(written, 0u);
        }
    }
    CloseHandle(file);
}

TEST_F(StorageTest, FreeSpaceComesFromTheVolumeThatHoldsTheFolder) {
    const SpaceCase cases[] = {
        {u"ROMDisk2", 0, 2000, 700},                // relative to the root
        {u"\\ROMDisk2", 0, 2000, 700},              //
        {u"\\romdisk2\\TEMP\\", 0, 2000, 700},      // case and a trailing backslash
        {u"\\ROMDisk", 0, 1000, 600},               // not a prefix of "\\ROMDisk2"
        {u"\\Storage Card", 0, 3000, 800},          //
        {u"\\Storage Card\\inner", 0, 4000, 900},   // the longest volume path wins
        {u"\\Broken", ERROR_NOT_READY, 0, 0},       // a failing volume
        {u"\\Full", 0, 1u << 30, kNeeded},          // exactly 24 MiB
        {u"\\Almost", 0, 1u << 30, kNeeded - 1},    // one byte less
        {u"\\Windows", ERROR_PATH_NOT_FOUND, 0, 0}, // on no volume
        {u"\\ROMDisk2\\Missing", ERROR_PATH_NOT_FOUND, 0, 0},
        {u"\\ROMDisk2\\file.bin", ERROR_DIRECTORY, 0, 0},
        {u"\\ROMDisk2\\..\\ROMDisk", ERROR_INVALID_NAME, 0, 0},
    };
    for (const SpaceCase& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        ULARGE_INTEGER available{}, total{}, free{};
        SetLastError(0);
        BOOL ok = GetDiskFreeSpaceExW(c.path, &available, &total, &free);
        if (c.error != 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        EXPECT_EQ(available.QuadPart, c.free);
        EXPECT_EQ(free.QuadPart, c.free);
        EXPECT_EQ(total.QuadPart, c.total);
    }
}

TEST_F(StorageTest, EveryFreeSpaceResultIsOptional) {
    ULARGE_INTEGER free{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"ROMDisk2", nullptr, nullptr, &free));
    EXPECT_EQ(free.QuadPart, 700u);
    EXPECT_TRUE(GetDiskFreeSpaceExW(u"ROMDisk2", nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetDiskFreeSpaceExW(nullptr, nullptr, nullptr, &free));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(StorageTest, VolumeInfoTellsAReadOnlyVolume) {
    CE_VOLUME_INFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(CeGetVolumeInfoW(u"\\Storage Card", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(info.cbSize, 144u);
    EXPECT_EQ(info.dwAttributes & CE_VOLUME_ATTRIBUTE_READONLY, CE_VOLUME_ATTRIBUTE_READONLY);
    EXPECT_GT(info.dwBlockSize, 0u);

    info = CE_VOLUME_INFO{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(CeGetVolumeInfoW(u"\\Storage Card\\Inner", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(info.dwAttributes & CE_VOLUME_ATTRIBUTE_READONLY, 0u);
}

TEST_F(StorageTest, VolumeInfoRefusals) {
    CE_VOLUME_INFO info{};
    info.cbSize = sizeof info - 4;
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\ROMDisk", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info.cbSize = sizeof info;
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\ROMDisk", static_cast<CE_VOLUME_INFO_LEVEL>(1), &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CeGetVolumeInfoW(u"\\Broken", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(CeGetVolumeInfoW(u"", CeVolumeInfoLevelStandard, &info));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// ---- Volumes that refuse changes ----

TEST(VolumeConfigTest, WriteFailuresAreAVolumeKey) {
    std::string error;
    auto config = instrument::ParseConfig("[[volume]]\npath = \"\\\\A\"\nwrite_fails = true\n"
                                          "[[volume]]\npath = \"\\\\B\"\nread_only = true\n",
                                          error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->volumes.size(), 2u);
    EXPECT_TRUE(config->volumes[0].writeFails);
    EXPECT_FALSE(config->volumes[0].readOnly);
    EXPECT_TRUE(config->volumes[1].readOnly);
    EXPECT_FALSE(config->volumes[1].writeFails);
    EXPECT_FALSE(
        instrument::ParseConfig("[[volume]]\npath = \"\\\\A\"\nwrite_fails = \"yes\"\n", error));
    EXPECT_NE(error.find("write_fails"), std::string::npos);
    // The default instrument is healthy.
    auto defaults = instrument::ParseConfig(instrument::DefaultConfigText(), error);
    ASSERT_TRUE(defaults) << error;
    for (const instrument::Volume& v : defaults->volumes) {
        EXPECT_FALSE(v.readOnly || v.writeFails || v.failing) << v.path;
    }
    EXPECT_TRUE(defaults->lockedFiles.empty());
}

DWORD Outcome(BOOL ok) {
    return ok ? ERROR_SUCCESS : GetLastError();
}

// Opens a file and, when that works, lets `use` do something with the handle.
DWORD WithFile(const std::u16string& name, DWORD access, DWORD creation,
               const std::function<BOOL(HANDLE)>& use = {}) {
    HANDLE h =
        CreateFileW(name.c_str(), access, 0, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD result = use ? Outcome(use(h)) : ERROR_SUCCESS;
    CloseHandle(h);
    return result;
}

// A healthy volume beside a write-protected one and one whose writes fail; each holds
// "file.txt" and an empty folder "dir", and the healthy one also "incoming.txt".
class VolumeFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("volume-fault-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / ".instrument");
        ce_internal::SetDeviceRootForTesting(root);
        instrument::Config config;
        config.volumes = {
            {"\\ROMDisk", 1u << 30, 1u << 29, false, false, false},
            {"\\Protected", 1u << 30, 1u << 29, true, false, false},
            {"\\Faulty", 1u << 30, 1u << 29, false, false, true},
        };
        ce_internal::SetConfigForTesting(config);
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(instrument::Config{});
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void Populate() {
        for (const char* volume : {"ROMDisk", "Protected", "Faulty"}) {
            fs::remove_all(root / volume);
            fs::create_directories(root / volume / "dir");
            std::ofstream(root / volume / "file.txt") << "data";
        }
        std::ofstream(root / "ROMDisk" / "incoming.txt") << "incoming";
    }

    // Every entry below the root, with the bytes of the files and the write bit.
    std::map<std::string, std::string> Contents() const {
        std::map<std::string, std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            std::string bytes;
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                std::ostringstream text;
                text << in.rdbuf();
                bytes = text.str();
                if ((fs::status(e.path()).permissions() & fs::perms::owner_write) ==
                    fs::perms::none) {
                    bytes += " (read-only)";
                }
            }
            entries[fs::relative(e.path(), root).string()] = bytes;
        }
        return entries;
    }

    fs::path root;
};

struct FaultCase {
    const char* what;
    std::function<DWORD(const std::u16string& volume)> operation; // the error, 0 on success
    DWORD healthy;
    DWORD protectedVolume;
    DWORD faultyVolume;
};

TEST_F(VolumeFaultTest, ChangesFailOnVolumesThatCannotBeWrittenAndReadsStillWork) {
    constexpr DWORD kOk = ERROR_SUCCESS;
    constexpr DWORD kProtect = ERROR_WRITE_PROTECT;
    constexpr DWORD kFault = ERROR_WRITE_FAULT;
    const FaultCase cases[] = {
        {"create a new file",
         [](const std::u16string& v) {
             return WithFile(v + u"\\new.txt", GENERIC_WRITE, CREATE_NEW);
         },
         kOk, kProtect, kFault},
        {"open a missing file with OPEN_ALWAYS, reading only",
         [](const std::u16string& v) {
             return WithFile(v + u"\\new.txt", GENERIC_READ, OPEN_ALWAYS);
         },
         kOk, kProtect, kFault},
        {"replace a file",
         [](const std::u16string& v) {
             return WithFile(v + u"\\file.txt", GENERIC_WRITE, CREATE_ALWAYS);
         },
         kOk, kProtect, kFault},
        {"truncate a file",
         [](const std::u16string& v) {
             return WithFile(v + u"\\file.txt", GENERIC_WRITE, TRUNCATE_EXISTING);
         },
         kOk, kProtect, kFault},
        {"write into a file",
         [](const std::u16string& v) {
             return WithFile(v + u"\\file.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                             [](HANDLE h) {
                                 DWORD written = 7;
                                 BOOL ok = WriteFile(h, "x", 1, &written, nullptr);
                                 return ok || written != 0 ? ok : FALSE;
                             });
         },
         kOk, kProtect, kFault},
        {"cut a file short",
         [](const std::u16string& v) {
             return WithFile(v + u"\\file.txt", GENERIC_WRITE, OPEN_EXISTING,
                             [](HANDLE h) { return SetEndOfFile(h); });
         },
         kOk, kProtect, kFault},
        {"delete a file",
         [](const std::u16string& v) { return Outcome(DeleteFileW((v + u"\\file.txt").c_str())); },
         kOk, kProtect, kFault},
        {"rename a file",
         [](const std::u16string& v) {
             return Outcome(MoveFileW((v + u"\\file.txt").c_str(), (v + u"\\renamed.txt").c_str()));
         },
         kOk, kProtect, kFault},
        {"move a file out",
         [](const std::u16string& v) {
             return Outcome(MoveFileW((v + u"\\file.txt").c_str(), u"\\ROMDisk\\moved.txt"));
         },
         kOk, kProtect, kFault},
        {"move a file in",
         [](const std::u16string& v) {
             return Outcome(MoveFileW(u"\\ROMDisk\\incoming.txt", (v + u"\\moved.txt").c_str()));
         },
         kOk, kProtect, kFault},
        {"copy a file in",
         [](const std::u16string& v) {
             return Outcome(
                 CopyFileW(u"\\ROMDisk\\incoming.txt", (v + u"\\copy.txt").c_str(), TRUE));
         },
         kOk, kProtect, kFault},
        {"copy over a file",
         [](const std::u16string& v) {
             return Outcome(
                 CopyFileW(u"\\ROMDisk\\incoming.txt", (v + u"\\file.txt").c_str(), FALSE));
         },
         kOk, kProtect, kFault},
        {"create a folder",
         [](const std::u16string& v) {
             return Outcome(CreateDirectoryW((v + u"\\new").c_str(), nullptr));
         },
         kOk, kProtect, kFault},
        {"create a folder that exists",
         [](const std::u16string& v) {
             return Outcome(CreateDirectoryW((v + u"\\dir").c_str(), nullptr));
         },
         ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {"remove a folder",
         [](const std::u16string& v) { return Outcome(RemoveDirectoryW((v + u"\\dir").c_str())); },
         kOk, kProtect, kFault},
        {"make a file read-only",
         [](const std::u16string& v) {
             return Outcome(
                 SetFileAttributesW((v + u"\\file.txt").c_str(), FILE_ATTRIBUTE_READONLY));
         },
         kOk, kProtect, kFault},
        {"delete a missing file",
         [](const std::u16string& v) { return Outcome(DeleteFileW((v + u"\\none.txt").c_str())); },
         ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"read a file",
         [](const std::u16string& v) {
             return WithFile(v + u"\\file.txt", GENERIC_READ, OPEN_EXISTING, [](HANDLE h) {
                 char bytes[8] = {};
                 DWORD read = 0;
                 return ReadFile(h, bytes, sizeof bytes, &read, nullptr) &&
                        std::string(bytes, read) == "data";
             });
         },
         kOk, kOk, kOk},
        {"copy a file out",
         [](const std::u16string& v) {
             return Outcome(CopyFileW((v + u"\\file.txt").c_str(), u"\\ROMDisk\\out.txt", TRUE));
         },
         kOk, kOk, kOk},
        {"list a folder and read attributes",
         [](const std::u16string& v) {
             WIN32_FIND_DATAW found{};
             HANDLE find = FindFirstFileW((v + u"\\*").c_str(), &found);
             if (find == INVALID_HANDLE_VALUE) {
                 return GetLastError();
             }
             FindClose(find);
             return GetFileAttributesW((v + u"\\file.txt").c_str()) == FILE_ATTRIBUTE_ARCHIVE
                        ? kOk
                        : GetLastError();
         },
         kOk, kOk, kOk},
        {"ask for free space",
         [](const std::u16string& v) {
             ULARGE_INTEGER free{};
             return Outcome(GetDiskFreeSpaceExW(v.c_str(), &free, nullptr, nullptr) &&
                            free.QuadPart == 1u << 29);
         },
         kOk, kOk, kOk},
    };
    // The volumes in another case than configured.
    const std::u16string volumes[] = {u"\\romdisk", u"\\PROTECTED", u"\\faulty"};
    for (const FaultCase& c : cases) {
        const DWORD expected[] = {c.healthy, c.protectedVolume, c.faultyVolume};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.what) + " on volume " + std::to_string(i));
            Populate();
            const auto before = Contents();
            SetLastError(0);
            EXPECT_EQ(c.operation(volumes[i]), expected[i]);
            if (expected[i] != kOk && i != 0) {
                EXPECT_EQ(Contents(), before); // nothing changed anywhere
            }
        }
    }
}

} // namespace
