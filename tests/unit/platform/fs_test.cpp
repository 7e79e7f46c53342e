#include "ce/kernel.h"
#include "ce_testing/runtime.h"
#include "fs/errors.h"
#include "host/spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

HANDLE Open(const char16_t* name, DWORD access, DWORD share, DWORD creation) {
    return CreateFileW(name, access, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteAll(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

std::string ReadAll(HANDLE h) {
    std::string text;
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(h, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        text.append(buffer, read);
    }
    return text;
}

// A device root on a temporary folder, with a folder beside it that programs must not reach.
class FileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fs_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        for (const char* folder :
             {"ROMDisk", "ROMDisk2", "Storage Card", "Windows", "Temp", ".instrument"}) {
            fs::create_directories(root_ / folder);
        }
        fs::create_directories(outside_);
        WriteText(root_ / ".instrument" / "instrument.toml", "state");
        WriteText(outside_ / "secret.txt", "secret");
        ce_internal::SetDeviceRootForTesting(root_);
    }
    void TearDown() override {
        ce_internal::SetDeviceRootForTesting({});
        std::error_code ec;
        fs::permissions(outside_ / "secret.txt", fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }

    fs::path base_;
    fs::path root_;
    fs::path outside_;
};

TEST_F(FileSystemTest, OpensTheSameFileWhateverTheCaseOfItsName) {
    HANDLE writer = Open(u"\\ROMDisk\\Data.Bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(writer, "payload"));
    HANDLE reader = Open(u"\\romdisk\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(reader), "payload");
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));

    // Replacing it under yet another case writes the same file and keeps its name.
    HANDLE again = Open(u"\\ROMDISK\\data.bin", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(WriteAll(again, "new"));
    CloseHandle(again);
    EXPECT_EQ(Entries(root_ / "ROMDisk"), std::set<std::string>{"Data.Bin"});
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "Data.Bin"), "new");
    EXPECT_EQ(GetFileAttributesW(u"\\rOmDiSk\\dAtA.bIn"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileSystemTest, NewFilesAndFoldersKeepTheCaseGiven) {
    ASSERT_TRUE(CreateDirectoryW(u"\\romdisk2\\Temp", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"\\ROMDISK2\\TEMP\\SetupKVR", nullptr));
    HANDLE h = Open(u"\\ROMDisk2\\temp\\setupkvr\\ChkKvrProd.EXE", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(h);
    EXPECT_TRUE(fs::is_regular_file(root_ / "ROMDisk2" / "Temp" / "SetupKVR" / "ChkKvrProd.EXE"));
}

struct CreationCase {
    DWORD creation;
    bool exists;
    bool opens;
    DWORD error;      // last error afterwards
    std::size_t size; // of the file afterwards
};

TEST_F(FileSystemTest, CreationDispositionsAndTheirLastErrors) {
    const CreationCase cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, 0},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 4},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, 0},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, 4},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, 0},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 4},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, 0},
    };
    // A small folder, looked at on every call, and a large one that the process keeps, where
    // another program made the file under another case of its name.
    fs::create_directories(root_ / "Temp" / "Big");
    for (int i = 0; i < 200; ++i) {
        WriteText(root_ / "Temp" / "Big" / ("Other" + std::to_string(i)), "");
    }
    const struct {
        const char16_t* ceName;
        fs::path host;
    } places[] = {
        {u"\\Temp\\f.bin", root_ / "Temp" / "f.bin"},
        {u"\\Temp\\Big\\f.bin", root_ / "Temp" / "Big" / "F.Bin"},
    };
    for (const auto& place : places) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << place.host << ": creation " << c.creation << ", exists " << c.exists);
            const fs::path made = place.host.parent_path() / "f.bin";
            fs::remove(place.host);
            fs::remove(made);
            if (c.exists) {
                WriteText(place.host, "data");
            }
            SetLastError(12345);
            HANDLE h = Open(place.ceName, GENERIC_READ | GENERIC_WRITE, 0, c.creation);
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
            EXPECT_EQ(GetLastError(), c.error);
            if (h != INVALID_HANDLE_VALUE) {
                EXPECT_EQ(GetFileSize(h, nullptr), c.size);
                CloseHandle(h);
            }
            const fs::path now = c.exists ? place.host : made;
            EXPECT_EQ(fs::exists(now), c.opens || c.exists);
            if (fs::exists(now)) {
                EXPECT_EQ(fs::file_size(now), c.size);
            }
            if (c.exists && place.host != made) {
                EXPECT_FALSE(fs::exists(made)) << "a second file beside the one there";
            }
        }
    }
}

struct FolderOpenCase {
    const char16_t* path;
    DWORD access;
    DWORD creation;
    DWORD flags;
    DWORD openError;  // ERROR_SUCCESS: it opens
    DWORD flushError; // of FlushFileBuffers on the handle, ERROR_SUCCESS: it flushes
};

TEST_F(FileSystemTest, AFolderOpensOnlyToBeFlushed) {
    fs::create_directories(root_ / "Temp" / "Sub");
    const FolderOpenCase cases[] = {
        {u"\\temp\\SUB", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS,
         ERROR_SUCCESS},
        {u"\\Temp\\Sub", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS,
         ERROR_ACCESS_DENIED},
        {u"\\Temp\\Sub", GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED,
         0},
        {u"\\Temp\\Sub", GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS,
         ERROR_ACCESS_DENIED, 0},
        {u"\\Temp\\Sub", GENERIC_WRITE, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED,
         0},
        {u"\\Temp\\None", GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
         ERROR_FILE_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "access " << c.access << ", creation " << c.creation
                                        << ", flags " << c.flags);
        HANDLE h =
            CreateFileW(c.path, c.access, FILE_SHARE_READ, nullptr, c.creation, c.flags, nullptr);
        if (c.openError != ERROR_SUCCESS) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.openError);
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(FlushFileBuffers(h) != FALSE, c.flushError == ERROR_SUCCESS);
        if (c.flushError != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), c.flushError);
        }
        // It moves no bytes.
        char byte = 'x';
        DWORD done = 7;
        EXPECT_FALSE(WriteFile(h, &byte, 1, &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_FALSE(ReadFile(h, &byte, 1, &done, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_EQ(done, 0u);
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_EQ(Entries(root_ / "Temp"), std::set<std::string>{"Sub"});
}

struct SharingCase {
    DWORD firstAccess;
    DWORD firstShare;
    DWORD secondAccess;
    DWORD secondShare;
    bool opens;
};

TEST_F(FileSystemTest, SharingModesBetweenHandlesOfTheProcess) {
    constexpr DWORD R = GENERIC_READ;
    constexpr DWORD W = GENERIC_WRITE;
    constexpr DWORD SR = FILE_SHARE_READ;
    constexpr DWORD SW = FILE_SHARE_WRITE;
    const SharingCase cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR, false}, // first does not share writing
        {R, SR | SW, W, SR, true},
        {R, SR | SW, W, SW, false}, // second does not share the first's reading
        {R, SR | SW, W, SR | SW, true},
        {R, 0, R, SR, false},
        {W, SR, R, SR, false}, // second refuses to share the first's writing
        {W, SR, R, SR | SW, true},
        {W, SR | SW, W, SR | SW, true},
        {R | W, 0, 0, 0, true}, // attributes only: conflicts with nothing
        {0, 0, R | W, 0, true},
    };
    WriteText(root_ / "ROMDisk" / "shared.bin", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "first " << std::hex << c.firstAccess << "/" << c.firstShare << ", second "
                     << c.secondAccess << "/" << c.secondShare);
        HANDLE first = Open(u"\\ROMDisk\\shared.bin", c.firstAccess, c.firstShare, OPEN_EXISTING);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second =
            Open(u"\\ROMDISK\\SHARED.BIN", c.secondAccess, c.secondShare, OPEN_EXISTING);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens);
        if (second != INVALID_HANDLE_VALUE) {
            CloseHandle(second);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        CloseHandle(first);
    }
    // A refused open must not have truncated the file held by the other handle.
    HANDLE holder = Open(u"\\ROMDisk\\shared.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(u"\\ROMDisk\\shared.bin", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "shared.bin"), "x");
    // Nor can the file be deleted, moved or replaced while it is open.
    EXPECT_FALSE(DeleteFileW(u"\\ROMDisk\\shared.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(u"\\ROMDisk\\shared.bin", u"\\ROMDisk\\moved.bin"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    WriteText(root_ / "ROMDisk" / "other.bin", "other");
    EXPECT_FALSE(CopyFileW(u"\\ROMDisk\\other.bin", u"\\ROMDisk\\shared.bin", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(holder);
    EXPECT_TRUE(DeleteFileW(u"\\ROMDisk\\shared.bin"));
}

// Threads open, share, create and delete files at once; every call must succeed.
TEST_F(FileSystemTest, ThreadsUseFilesAtTheSameTime) {
    WriteText(root_ / "Temp" / "common.bin", "common");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::u16string own = u"\\Temp\\own" + std::u16string(1, char16_t(u'0' + t)) + u".bin";
            for (int i = 0; i < 50; ++i) {
                HANDLE shared = Open(u"\\TEMP\\Common.bin", GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
                HANDLE mine = Open(own.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
                bool ok = shared != INVALID_HANDLE_VALUE && mine != INVALID_HANDLE_VALUE &&
                          ReadAll(shared) == "common" && WriteAll(mine, "x") &&
                          CloseHandle(shared) && CloseHandle(mine) && DeleteFileW(own.c_str());
                if (!ok) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Entries(root_ / "Temp"), std::set<std::string>{"common.bin"});
}

TEST_F(FileSystemTest, ReadsWritesAndMovesTheFilePointer) {
    HANDLE h = Open(u"\\Temp\\p.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(h, "0123456789"));
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
    char buffer[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buffer, 8, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "789");
    // At the end a read succeeds with no bytes.
    ASSERT_TRUE(ReadFile(h, buffer, 8, &read, nullptr));
    EXPECT_EQ(read, 0u);

    // A position before the start is refused and leaves the pointer where it was.
    EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Cut the file at the pointer.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    EXPECT_TRUE(SetEndOfFile(h));
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(h, &high), 4u);
    EXPECT_EQ(high, 0u);

    // With a high part the distance is 64 bits wide.
    LONG distanceHigh = 1;
    EXPECT_EQ(SetFilePointer(h, 5, &distanceHigh, FILE_BEGIN), 5u);
    EXPECT_EQ(distanceHigh, 1);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, &high), 5u);
    EXPECT_EQ(high, 1u);
    distanceHigh = -1; // -1 as a 64-bit distance
    EXPECT_EQ(SetFilePointer(h, -1, &distanceHigh, FILE_CURRENT), 4u);
    EXPECT_EQ(distanceHigh, 1);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 0u);
    CloseHandle(h);

    // A handle can do only what it was opened for.
    WriteText(root_ / "Temp" / "ro.bin", "abc");
    HANDLE reader = Open(u"\\Temp\\ro.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    HANDLE writer = Open(u"\\Temp\\ro.bin", GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(writer, buffer, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(writer);
    EXPECT_EQ(ReadText(root_ / "Temp" / "ro.bin"), "abc");
}

// Every way out of the root is refused with an error code and leaves the outside untouched.
TEST_F(FileSystemTest, NothingLeadsOutOfTheRoot) {
    fs::create_directory_symlink("../../outside", root_ / "ROMDisk" / "escape");
    fs::create_symlink(outside_ / "secret.txt", root_ / "ROMDisk" / "secret.lnk");
    fs::create_symlink("../../outside/new.txt", root_ / "ROMDisk" / "new.lnk");
    WriteText(root_ / "ROMDisk" / "inside.txt", "inside");
    struct EscapeCase {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    };
    const EscapeCase cases[] = {
        {"open through ..",
         [] {
             HANDLE h =
                 Open(u"\\ROMDisk\\..\\..\\outside\\secret.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         },
         ERROR_INVALID_NAME},
        {"create through ..",
         [] {
             HANDLE h = Open(u"\\..\\outside\\new.txt", GENERIC_WRITE, 0, CREATE_NEW);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         },
         ERROR_INVALID_NAME},
        {"delete through ..",
         [] { return DeleteFileW(u"\\Temp\\..\\..\\outside\\secret.txt") != 0; },
         ERROR_INVALID_NAME},
        {"open through a folder link",
         [] {
             HANDLE h = Open(u"\\ROMDisk\\escape\\secret.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         },
         ERROR_ACCESS_DENIED},
        {"read through a file link",
         [] {
             HANDLE h =
                 Open(u"\\ROMDisk\\secret.lnk", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         },
         ERROR_ACCESS_DENIED},
        {"create through a dangling link",
         [] {
             HANDLE h = Open(u"\\ROMDisk\\new.lnk", GENERIC_WRITE, 0, CREATE_ALWAYS);
             return h != INVALID_HANDLE_VALUE && CloseHandle(h);
         },
         ERROR_ACCESS_DENIED},
        {"delete through a folder link",
         [] { return DeleteFileW(u"\\ROMDisk\\escape\\secret.txt") != 0; }, ERROR_ACCESS_DENIED},
        {"copy over a linked file",
         [] {
             return CopyFileW(u"\\ROMDisk\\inside.txt", u"\\ROMDisk\\escape\\secret.txt", FALSE) !=
                    0;
         },
         ERROR_ACCESS_DENIED},
        {"copy from a linked file",
         [] { return CopyFileW(u"\\ROMDisk\\secret.lnk", u"\\ROMDisk\\copy.txt", FALSE) != 0; },
         ERROR_ACCESS_DENIED},
        {"move out",
         [] { return MoveFileW(u"\\ROMDisk\\inside.txt", u"\\ROMDisk\\escape\\x.txt") != 0; },
         ERROR_ACCESS_DENIED},
        {"make read-only through a link",
         [] { return SetFileAttributesW(u"\\ROMDisk\\secret.lnk", FILE_ATTRIBUTE_READONLY) != 0; },
         ERROR_ACCESS_DENIED},
        {"attributes through a link",
         [] {
             return GetFileAttributesW(u"\\ROMDisk\\escape\\secret.txt") != INVALID_FILE_ATTRIBUTES;
         },
         ERROR_ACCESS_DENIED},
        {"make a folder through a link",
         [] { return CreateDirectoryW(u"\\ROMDisk\\escape\\made", nullptr) != 0; },
         ERROR_ACCESS_DENIED},
        {"list through a link",
         [] {
             WIN32_FIND_DATAW data;
             HANDLE h = FindFirstFileW(u"\\ROMDisk\\escape\\*", &data);
             return h != INVALID_HANDLE_VALUE && FindClose(h);
         },
         ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(Entries(outside_), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(ReadText(outside_ / "secret.txt"), "secret");
    EXPECT_TRUE((fs::status(outside_ / "secret.txt").permissions() & fs::perms::owner_write) !=
                fs::perms::none);
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "inside.txt"), "inside");

    // The links themselves are not listed; the rest of the folder is.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"\\ROMDisk\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::set<std::u16string> names;
    do {
        names.insert(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names, std::set<std::u16string>{u"inside.txt"});
}

TEST_F(FileSystemTest, TheInstrumentsStateIsInvisibleAndUnreachable) {
    const fs::path state = root_ / ".instrument" / "instrument.toml";
    HANDLE h =
        Open(u"\\.instrument\\instrument.toml", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(u"\\.Instrument"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileW(u"\\.instrument\\instrument.toml"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CreateDirectoryW(u"\\.INSTRUMENT", nullptr));
    EXPECT_FALSE(RemoveDirectoryW(u"\\.instrument"));
    EXPECT_FALSE(MoveFileW(u"\\.instrument", u"\\ROMDisk\\stolen"));
    EXPECT_FALSE(CopyFileW(u"\\.instrument\\instrument.toml", u"\\ROMDisk\\copy.toml", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteText(root_ / "ROMDisk" / "planted.toml", "planted");
    EXPECT_FALSE(MoveFileW(u"\\ROMDisk\\planted.toml", u"\\.instrument\\instrument.toml"));
    EXPECT_FALSE(CopyFileW(u"\\ROMDisk\\planted.toml", u"\\.instrument\\instrument.toml", FALSE));
    h = Open(u"\\.instrument\\instrument.toml", GENERIC_WRITE, 0, CREATE_ALWAYS);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadText(state), "state");

    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(u"\\.instrument\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(u"\\.inst*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE find = FindFirstFileW(u"\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::set<std::u16string> names;
    do {
        names.insert(data.cFileName);
        EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(find);
    EXPECT_EQ(names, (std::set<std::u16string>{u"ROMDisk", u"ROMDisk2", u"Storage Card", u"Temp",
                                               u"Windows"}));
}

TEST_F(FileSystemTest, FindsNamesByWildcardsWithoutRegardToCase) {
    const fs::path folder = root_ / "ROMDisk2" / "Temp";
    fs::create_directories(folder / "Sub");
    WriteText(folder / "a.kvr", "12345");
    WriteText(folder / "B.KVR", "");
    WriteText(folder / "c.txt", "");
    WriteText(folder / "noext", "");
    WriteText(folder / "Setup", "");
    struct MaskCase {
        const char16_t* pattern;
        std::set<std::u16string> names;
    };
    const MaskCase cases[] = {
        {u"\\ROMDisk2\\Temp\\*.kvr", {u"a.kvr", u"B.KVR"}},
        {u"\\romdisk2\\temp\\*.KVR", {u"a.kvr", u"B.KVR"}},
        {u"\\ROMDisk2\\Temp\\*", {u"a.kvr", u"B.KVR", u"c.txt", u"noext", u"Setup", u"Sub"}},
        {u"\\ROMDisk2\\Temp\\*.*", {u"a.kvr", u"B.KVR", u"c.txt", u"noext", u"Setup", u"Sub"}},
        {u"\\ROMDisk2\\Temp\\?.txt", {u"c.txt"}},
        {u"\\ROMDisk2\\Temp\\*e*", {u"noext", u"Setup"}},
        {u"\\ROMDisk2\\Temp\\setup.*", {u"Setup"}},
        {u"\\ROMDisk2\\Temp\\SUB", {u"Sub"}},
        {u"/ROMDisk2/Temp/?.*", {u"a.kvr", u"B.KVR", u"c.txt"}},
    };
    for (const auto& c : cases) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(c.pattern, &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << testing::PrintToString(std::u16string(c.pattern));
        std::set<std::u16string> names;
        do {
            names.insert(data.cFileName);
            if (std::u16string(data.cFileName) == u"a.kvr") {
                EXPECT_EQ(data.nFileSizeLow, 5u);
                EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
            }
            if (std::u16string(data.cFileName) == u"Sub") {
                EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
            }
        } while (FindNextFileW(find, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_EQ(names, c.names) << testing::PrintToString(std::u16string(c.pattern));
        EXPECT_TRUE(FindClose(find));
        EXPECT_FALSE(FindNextFileW(find, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    struct FailCase {
        const char16_t* pattern;
        DWORD error;
    };
    const FailCase failures[] = {
        {u"\\ROMDisk2\\Temp\\*.bin", ERROR_FILE_NOT_FOUND},
        {u"\\ROMDisk2\\Temp\\Sub\\*", ERROR_FILE_NOT_FOUND}, // "." and ".." are never listed
        {u"\\ROMDisk2\\Missing\\*", ERROR_PATH_NOT_FOUND},
        {u"\\ROMDisk2\\Temp\\c.txt\\*", ERROR_PATH_NOT_FOUND},
        {u"\\ROMDisk2\\..\\*", ERROR_INVALID_NAME},
        {u"\\ROMDisk2\\Temp\\a|b*", ERROR_INVALID_NAME},
        {u"*.kvr", ERROR_INVALID_NAME},
    };
    for (const auto& f : failures) {
        WIN32_FIND_DATAW data;
        EXPECT_EQ(FindFirstFileW(f.pattern, &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), f.error) << testing::PrintToString(std::u16string(f.pattern));
    }
}

TEST_F(FileSystemTest, CopiesWholeFilesOnly) {
    const fs::path folder = root_ / "Windows";
    WriteText(root_ / "Temp" / "gioupbin.dll", "driver v2");
    WriteText(folder / "gioupbin.dll", "driver v1");
    EXPECT_FALSE(CopyFileW(u"\\Temp\\gioupbin.dll", u"\\Windows\\GIOUPBIN.DLL", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadText(folder / "gioupbin.dll"), "driver v1");
    ASSERT_TRUE(CopyFileW(u"\\TEMP\\GioUpBin.dll", u"\\Windows\\GIOUPBIN.DLL", FALSE));
    EXPECT_EQ(ReadText(folder / "gioupbin.dll"), "driver v2");
    EXPECT_EQ(ReadText(root_ / "Temp" / "gioupbin.dll"), "driver v2");
    ASSERT_TRUE(CopyFileW(u"\\Temp\\gioupbin.dll", u"\\Windows\\New.dll", TRUE));
    // Nothing but the targets is left behind in the folder.
    EXPECT_EQ(Entries(folder), (std::set<std::string>{"gioupbin.dll", "New.dll"}));

    // A file cannot be copied onto itself, and a failed copy leaves the target as it was.
    EXPECT_FALSE(CopyFileW(u"\\Windows\\New.dll", u"\\WINDOWS\\new.DLL", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadText(folder / "New.dll"), "driver v2");
    EXPECT_FALSE(CopyFileW(u"\\Temp", u"\\Windows\\New.dll", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(folder / "New.dll"), "driver v2");

    // The copy keeps the read-only attribute, and a read-only target is not replaced.
    ASSERT_TRUE(SetFileAttributesW(u"\\Windows\\New.dll", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CopyFileW(u"\\Windows\\New.dll", u"\\Windows\\Copy.dll", FALSE));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\Copy.dll"),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_FALSE(CopyFileW(u"\\Temp\\gioupbin.dll", u"\\Windows\\Copy.dll", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileSystemTest, MovesFilesAndFoldersAndChangesTheCaseOfNames) {
    WriteText(root_ / "ROMDisk2" / "Temp.bin", "packer");
    WriteText(root_ / "Windows" / "packfolder.exe", "old");
    EXPECT_FALSE(MoveFileW(u"\\ROMDisk2\\Temp.bin", u"\\Windows\\PackFolder.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadText(root_ / "ROMDisk2" / "Temp.bin"), "packer");
    EXPECT_EQ(ReadText(root_ / "Windows" / "packfolder.exe"), "old");
    ASSERT_TRUE(DeleteFileW(u"\\Windows\\PACKFOLDER.EXE"));
    ASSERT_TRUE(MoveFileW(u"\\romdisk2\\temp.bin", u"\\Windows\\packfolder.exe"));
    EXPECT_EQ(ReadText(root_ / "Windows" / "packfolder.exe"), "packer");
    EXPECT_FALSE(fs::exists(root_ / "ROMDisk2" / "Temp.bin"));

    ASSERT_TRUE(MoveFileW(u"\\Windows\\packfolder.exe", u"\\Windows\\PackFolder.EXE"));
    EXPECT_EQ(Entries(root_ / "Windows"), std::set<std::string>{"PackFolder.EXE"});

    fs::create_directories(root_ / "Temp" / "OsTool");
    WriteText(root_ / "Temp" / "OsTool" / "vfdisk.dll", "disk");
    ASSERT_TRUE(MoveFileW(u"\\Temp\\OsTool", u"\\ROMDisk\\Tools"));
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "Tools" / "vfdisk.dll"), "disk");
}

TEST_F(FileSystemTest, ReadOnlyFilesCannotBeWrittenOrDeleted) {
    WriteText(root_ / "ROMDisk" / "locked.txt", "keep");
    ASSERT_TRUE(SetFileAttributesW(u"\\ROMDisk\\LOCKED.TXT", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(u"\\ROMDisk\\locked.txt"),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(Open(u"\\ROMDisk\\locked.txt", GENERIC_WRITE, 0, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(u"\\ROMDisk\\locked.txt", GENERIC_WRITE, 0, CREATE_ALWAYS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(u"\\ROMDisk\\locked.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "locked.txt"), "keep");
    HANDLE reader = Open(u"\\ROMDisk\\locked.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    ASSERT_TRUE(SetFileAttributesW(u"\\ROMDisk\\locked.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"\\ROMDisk\\locked.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(DeleteFileW(u"\\ROMDisk\\locked.txt"));
    EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
}

// The last error of the main failure paths.
TEST_F(FileSystemTest, FailuresSetTheirLastError) {
    fs::create_directories(root_ / "ROMDisk" / "Full");
    WriteText(root_ / "ROMDisk" / "Full" / "x", "");
    WriteText(root_ / "ROMDisk" / "file.txt", "text");
    WIN32_FIND_DATAW data;
    struct FailureCase {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    };
    auto open = [](const char16_t* name, DWORD creation) {
        HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, creation);
        return h != INVALID_HANDLE_VALUE && CloseHandle(h);
    };
    const FailureCase cases[] = {
        {"open a missing file", [&] { return open(u"\\ROMDisk\\none.txt", OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        {"open in a missing folder", [&] { return open(u"\\ROMDisk\\none\\x.txt", OPEN_ALWAYS); },
         ERROR_PATH_NOT_FOUND},
        {"open a folder", [&] { return open(u"\\ROMDisk\\Full", OPEN_EXISTING); },
         ERROR_ACCESS_DENIED},
        {"open the root", [&] { return open(u"\\", OPEN_EXISTING); }, ERROR_ACCESS_DENIED},
        {"open with an invalid name", [&] { return open(u"\\ROMDisk\\a*b", CREATE_ALWAYS); },
         ERROR_INVALID_NAME},
        {"open a too long path",
         [&] { return open((u"\\ROMDisk\\" + std::u16string(260, u'n')).c_str(), CREATE_ALWAYS); },
         ERROR_FILENAME_EXCED_RANGE},
        {"open an empty name", [&] { return open(u"", OPEN_EXISTING); }, ERROR_PATH_NOT_FOUND},
        {"open with a bad disposition", [&] { return open(u"\\ROMDisk\\file.txt", 9); },
         ERROR_INVALID_PARAMETER},
        {"attributes of a missing file",
         [] { return GetFileAttributesW(u"\\ROMDisk\\none") != INVALID_FILE_ATTRIBUTES; },
         ERROR_FILE_NOT_FOUND},
        {"attributes in a missing folder",
         [] { return GetFileAttributesW(u"\\None\\x") != INVALID_FILE_ATTRIBUTES; },
         ERROR_PATH_NOT_FOUND},
        {"make an existing folder",
         [] { return CreateDirectoryW(u"\\romdisk\\full", nullptr) != 0; }, ERROR_ALREADY_EXISTS},
        {"make a folder over a file",
         [] { return CreateDirectoryW(u"\\ROMDisk\\file.txt", nullptr) != 0; },
         ERROR_ALREADY_EXISTS},
        {"make a folder in a missing folder",
         [] { return CreateDirectoryW(u"\\ROMDisk\\a\\b", nullptr) != 0; }, ERROR_PATH_NOT_FOUND},
        {"remove a full folder", [] { return RemoveDirectoryW(u"\\ROMDisk\\Full") != 0; },
         ERROR_DIR_NOT_EMPTY},
        {"remove a missing folder", [] { return RemoveDirectoryW(u"\\ROMDisk\\None") != 0; },
         ERROR_FILE_NOT_FOUND},
        {"remove a file as folder", [] { return RemoveDirectoryW(u"\\ROMDisk\\file.txt") != 0; },
         ERROR_DIRECTORY},
        {"remove the root", [] { return RemoveDirectoryW(u"\\") != 0; }, ERROR_ACCESS_DENIED},
        {"delete a missing file", [] { return DeleteFileW(u"\\ROMDisk\\none.txt") != 0; },
         ERROR_FILE_NOT_FOUND},
        {"delete in a missing folder", [] { return DeleteFileW(u"\\ROMDisk\\none\\x") != 0; },
         ERROR_PATH_NOT_FOUND},
        {"delete a folder", [] { return DeleteFileW(u"\\ROMDisk\\Full") != 0; },
         ERROR_ACCESS_DENIED},
        {"move a missing file",
         [] { return MoveFileW(u"\\ROMDisk\\none", u"\\ROMDisk\\other") != 0; },
         ERROR_FILE_NOT_FOUND},
        {"move onto an existing file",
         [] { return MoveFileW(u"\\ROMDisk\\file.txt", u"\\ROMDisk\\Full\\X") != 0; },
         ERROR_ALREADY_EXISTS},
        {"move into a missing folder",
         [] { return MoveFileW(u"\\ROMDisk\\file.txt", u"\\ROMDisk\\none\\x") != 0; },
         ERROR_PATH_NOT_FOUND},
        {"copy a missing file",
         [] { return CopyFileW(u"\\ROMDisk\\none", u"\\ROMDisk\\other", FALSE) != 0; },
         ERROR_FILE_NOT_FOUND},
        {"copy onto an existing file",
         [] { return CopyFileW(u"\\ROMDisk\\file.txt", u"\\ROMDisk\\Full\\x", TRUE) != 0; },
         ERROR_FILE_EXISTS},
        {"find in a missing folder",
         [&] { return FindFirstFileW(u"\\ROMDisk\\None\\*", &data) != INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"read a closed handle",
         [] {
             char b;
             DWORD n;
             return ReadFile(reinterpret_cast<HANDLE>(0x7FFFFFF0), &b, 1, &n, nullptr) != 0;
         },
         ERROR_INVALID_HANDLE},
        {"size of a closed handle",
         [] {
             return GetFileSize(reinterpret_cast<HANDLE>(0x7FFFFFF0), nullptr) != INVALID_FILE_SIZE;
         },
         ERROR_INVALID_HANDLE},
        {"close an invalid handle", [] { return CloseHandle(INVALID_HANDLE_VALUE) != 0; },
         ERROR_INVALID_HANDLE},
        {"find-close a file handle",
         [&] {
             HANDLE h = Open(u"\\ROMDisk\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
             bool closed = FindClose(h) != 0;
             DWORD error = GetLastError();
             CloseHandle(h);
             SetLastError(error);
             return closed;
         },
         ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(ReadText(root_ / "ROMDisk" / "file.txt"), "text");
    EXPECT_TRUE(fs::exists(root_ / "ROMDisk" / "Full" / "x"));
}

// A running program's file can be neither deleted nor replaced, as on the instrument.
TEST_F(FileSystemTest, TheFileOfARunningProgramIsLocked) {
    const fs::path program = root_ / "ROMDisk2" / "SetupMain.exe";
    std::error_code ec;
    fs::copy_file("/bin/sleep", program, ec);
    if (ec) {
        GTEST_SKIP() << "no /bin/sleep to run";
    }
    WriteText(root_ / "ROMDisk2" / "other.exe", "other");
    host::SpawnOptions options;
    options.program = program.string();
    options.argv = {"SetupMain.exe", "30"};
    const host::Started started = host::Spawn(options);
    ASSERT_TRUE(started) << std::strerror(started.error);
    const pid_t child = started.pid;
    // Wait until the child runs the program, not the spawner.
    for (int i = 0; i < 200; ++i) {
        std::error_code linkError;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", linkError) == program) {
            break;
        }
        ::usleep(10000);
    }
    EXPECT_FALSE(DeleteFileW(u"\\ROMDisk2\\setupmain.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileW(u"\\ROMDisk2\\other.exe", u"\\ROMDisk2\\SetupMain.exe", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileW(u"\\ROMDisk2\\SetupMain.exe", u"\\ROMDisk2\\Moved.exe"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(u"\\ROMDisk2\\SetupMain.exe", GENERIC_WRITE, 0, OPEN_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Reading it is allowed (a program reads its own file).
    HANDLE reader =
        Open(u"\\ROMDisk2\\SetupMain.exe", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(DeleteFileW(u"\\ROMDisk2\\SetupMain.exe"));
}

TEST_F(FileSystemTest, DeviceNamesAreNotFiles) {
    // Without an instrument the device cannot be reached; no file of that name appears.
    HANDLE h = Open(u"GIO1:", GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
    EXPECT_FALSE(fs::exists(root_ / "GIO1:"));
}

TEST(ErrorTable, MapsHostErrorsToTheInstrumentsCodes) {
    const std::pair<int, DWORD> cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {ETXTBSY, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {EROFS, ERROR_WRITE_PROTECT},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {EBADF, ERROR_INVALID_HANDLE},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EIO, ERROR_IO_DEVICE},
        {EBUSY, ERROR_BUSY},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {EHOSTDOWN, ERROR_GEN_FAILURE}, // anything else
    };
    for (const auto& [err, code] : cases) {
        EXPECT_EQ(ce_internal::ErrorFromErrno(err), code) << "errno " << err;
    }
}

TEST(ErrorTable, EveryCodeHasAMessageText) {
    const DWORD codes[] = {
        ERROR_SUCCESS,
        ERROR_INVALID_FUNCTION,
        ERROR_FILE_NOT_FOUND,
        ERROR_PATH_NOT_FOUND,
        ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE,
        ERROR_NOT_ENOUGH_MEMORY,
        ERROR_INVALID_DATA,
        ERROR_OUTOFMEMORY,
        ERROR_NO_MORE_FILES,
        ERROR_WRITE_PROTECT,
        ERROR_NOT_READY,
        ERROR_WRITE_FAULT,
        ERROR_READ_FAULT,
        ERROR_GEN_FAILURE,
        ERROR_SHARING_VIOLATION,
        ERROR_LOCK_VIOLATION,
        ERROR_HANDLE_EOF,
        ERROR_NOT_SUPPORTED,
        ERROR_DEV_NOT_EXIST,
        ERROR_FILE_EXISTS,
        ERROR_INVALID_PARAMETER,
        ERROR_BROKEN_PIPE,
        ERROR_DISK_FULL,
        ERROR_CALL_NOT_IMPLEMENTED,
        ERROR_INSUFFICIENT_BUFFER,
        ERROR_INVALID_NAME,
        ERROR_NEGATIVE_SEEK,
        ERROR_DIR_NOT_EMPTY,
        ERROR_BUSY,
        ERROR_ALREADY_EXISTS,
        ERROR_BAD_EXE_FORMAT,
        ERROR_FILENAME_EXCED_RANGE,
        WAIT_TIMEOUT,
        ERROR_DIRECTORY,
        ERROR_NOT_OWNER,
        ERROR_IO_DEVICE,
        ERROR_RESOURCE_DATA_NOT_FOUND,
        ERROR_RESOURCE_TYPE_NOT_FOUND,
        ERROR_CANCELLED,
        ERROR_TIMEOUT,
    };
    for (DWORD code : codes) {
        WCHAR text[256];
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, 256, nullptr);
        ASSERT_GT(n, 2u) << "code " << code;
        std::u16string message(text);
        EXPECT_EQ(message.size(), n) << "code " << code;
        EXPECT_EQ(message.substr(n - 2), u"\r\n") << "code " << code;
    }

    WCHAR text[256];
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 9999, 0, text, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 317u); // no text for the message number
    WCHAR small[4];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 4,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(0, nullptr, ERROR_ACCESS_DENIED, 0, text, 256, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

} // namespace
