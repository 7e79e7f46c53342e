#include "instrument/link/cepath.h"
#include "instrument/link/folder_index.h"
#include "instrument/link/volume_use.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidName = 123;
constexpr std::uint32_t kNameTooLong = 206;

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// A device root with a few folders, its state folder, and a folder beside it that programs
// must never reach.
class CePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cepath_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = fs::canonical(pattern);
        root_ = base_ / "root";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "ROMDisk" / "Temp");
        fs::create_directories(root_ / "Temp");
        fs::create_directories(root_ / ".instrument");
        fs::create_directories(outside_);
        WriteText(root_ / "ROMDisk" / "file.txt", "inside");
        WriteText(root_ / ".instrument" / "instrument.toml", "state");
        WriteText(outside_ / "secret.txt", "secret");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Resolves and returns the error code (0 on success); host receives the result.
    std::uint32_t Resolve(std::u16string_view path, bool lastMayBeMissing) {
        std::uint32_t error = 12345;
        bool ok = instrument::ResolveCePath(root_, path, lastMayBeMissing, host_, error);
        EXPECT_EQ(ok, error == 0) << "result and error code disagree";
        return error;
    }

    fs::path base_;
    fs::path root_;
    fs::path outside_;
    fs::path host_;
};

TEST_F(CePathTest, MapsComponentsWithoutRegardToCaseAndKeepsTheCaseOfNewOnes) {
    EXPECT_EQ(Resolve(u"\\romdisk\\FILE.TXT", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / "file.txt");
    EXPECT_EQ(Resolve(u"/ROMDISK/temp", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / "Temp");
    EXPECT_EQ(Resolve(u"\\ROMDISK\\\\NewName.Bin", true), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / "NewName.Bin");
    EXPECT_EQ(Resolve(u"\\", false), 0u);
    EXPECT_EQ(host_, root_);
    EXPECT_EQ(Resolve(u"\\ROMDisk\\Temp\\", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / "Temp");
}

TEST_F(CePathTest, PrefersTheExactNameWhenSeveralDifferOnlyInCase) {
    WriteText(root_ / "ROMDisk" / "Abc", "upper");
    WriteText(root_ / "ROMDisk" / "abc", "lower");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\abc", false), 0u);
    EXPECT_EQ(host_.filename(), "abc");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\Abc", false), 0u);
    EXPECT_EQ(host_.filename(), "Abc");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\ABC", false), 0u);
    EXPECT_EQ(host_.filename(), "Abc"); // the first in byte order, every time
}

TEST_F(CePathTest, FoldsLettersBeyondAscii) {
    fs::create_directories(root_ / "ROMDisk" / u8"Ärger");
    fs::create_directories(root_ / "ROMDisk" / u8"ΣΟΦΙΑ");
    fs::create_directories(root_ / "ROMDisk" / u8"Файл");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\äRGER", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / u8"Ärger");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\σοφια", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / u8"ΣΟΦΙΑ");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\фАЙЛ", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / u8"Файл");

    EXPECT_EQ(instrument::FoldCase(u'ς'), u'σ');           // final sigma
    EXPECT_EQ(instrument::FoldCase(u'\u212A'), u'k');      // Kelvin sign
    EXPECT_EQ(instrument::FoldCase(u'\u0130'), u'\u0130'); // no simple folding
    EXPECT_EQ(instrument::FoldCase(u'Ÿ'), u'ÿ');
    EXPECT_TRUE(instrument::EqualNoCase(u"Straße", u"STRAßE"));
    EXPECT_FALSE(instrument::EqualNoCase(u"abc", u"abd"));
}

// A folder large enough to be kept between lookups: every lookup, and the bytes its volume
// takes, follow the changes made to it since by anyone, as a fresh read of it would.
TEST_F(CePathTest, LargeFoldersAreSeenAsTheyAreNowAfterOthersChangedThem) {
    const fs::path big = root_ / "ROMDisk" / "Big";
    fs::create_directories(big);
    for (int i = 0; i < 300; ++i) {
        WriteText(big / ("File" + std::to_string(i) + ".txt"), "x");
    }
    ASSERT_EQ(Resolve(u"\\ROMDisk\\big\\FILE7.TXT", false), 0u);
    EXPECT_EQ(host_, big / "File7.txt");
    ASSERT_GT(instrument::IndexedFolderCount(), 0u) << "the large folder is read every time";
    const instrument::Volume volume{"\\ROMDisk", 1 << 30, 1 << 29};
    ASSERT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), 300u + 6u); // file.txt

    struct Case {
        const char* what;
        std::function<void()> change;
        std::u16string path;
        std::uint32_t error;
        fs::path host; // below big
    } cases[] = {
        {"made since", [&] { WriteText(big / "Late.TXT", "x"); }, u"\\ROMDisk\\Big\\late.txt", 0,
         "Late.TXT"},
        {"removed since", [&] { fs::remove(big / "File8.txt"); }, u"\\ROMDisk\\Big\\file8.TXT",
         kFileNotFound, ""},
        {"renamed to another case", [&] { fs::rename(big / "File9.txt", big / "FILE9.TXT"); },
         u"\\ROMDisk\\Big\\file9.txt", 0, "FILE9.TXT"},
        {"another case that sorts first", [&] { WriteText(big / "FILE10.txt", "x"); },
         u"\\ROMDisk\\Big\\file10.TXT", 0, "FILE10.txt"},
        {"that one removed again", [&] { fs::remove(big / "FILE10.txt"); },
         u"\\ROMDisk\\Big\\file10.TXT", 0, "File10.txt"},
        {"Greek made since", [&] { WriteText(big / u8"Ωmega.txt", "x"); },
         u"\\ROMDisk\\Big\\ωMEGA.TXT", 0, u8"Ωmega.txt"},
        {"a folder where a file was",
         [&] {
             fs::remove(big / "File11.txt");
             fs::create_directories(big / "FILE11.TXT" / "Inner");
         },
         u"\\ROMDisk\\Big\\file11.txt\\inner", 0, "FILE11.TXT/Inner"},
        {"the folder moved away and another made in its place",
         [&] {
             fs::rename(big, root_ / "ROMDisk" / "Old");
             fs::create_directories(big / "Other");
         },
         u"\\ROMDisk\\BIG\\file7.txt", kFileNotFound, ""},
        {"what the other one holds", [] {}, u"\\ROMDisk\\BIG\\OTHER", 0, "Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(Resolve(c.path, false), c.error);
        if (c.error == 0) {
            EXPECT_EQ(host_, big / c.host);
        }
    }

    // Growth of a file changes no folder, and still counts.
    const fs::path old = root_ / "ROMDisk" / "Old";
    EXPECT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), 300u - 2u + 2u + 6u);
    WriteText(old / "File1.txt", std::string(1000, 'x'));
    fs::resize_file(old / "File2.txt", 0);
    EXPECT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), 300u - 2u + 2u + 6u + 999u - 1u);
    // A volume inside it is not counted.
    const instrument::Volume inner{"\\ROMDisk\\Old", 1 << 20, 1 << 19};
    EXPECT_EQ(instrument::BytesOnVolume(root_, volume, {volume, inner}), 6u);
}

// Once a walk of a volume met only kept folders, the bytes it takes are summed from them
// without a look at the disk: every change made since, by anyone, still counts exactly as a
// fresh count of the files would.
TEST_F(CePathTest, TheBytesOfAVolumeFollowEveryChangeAfterItsWalkWasKept) {
    const fs::path disk = root_ / "ROMDisk";
    fs::create_directories(disk / "Big");
    for (int i = 0; i < 200; ++i) {
        WriteText(disk / "Big" / ("File" + std::to_string(i) + ".txt"), "x");
    }
    fs::create_directories(disk / "A" / "B" / "C");
    WriteText(disk / "A" / "B" / "C" / "deep.bin", std::string(10, 'd'));
    fs::create_directories(outside_ / "Moved" / "Inner");
    WriteText(outside_ / "Moved" / "Inner" / "m.bin", std::string(70, 'm'));
    const instrument::Volume volume{"\\ROMDisk", 1 << 30, 1 << 29};
    auto counted = [&] {
        std::uint64_t bytes = 0;
        for (const auto& e : fs::recursive_directory_iterator(disk)) {
            if (e.is_regular_file() && !e.is_symlink()) {
                bytes += e.file_size();
            }
        }
        return bytes;
    };
    // The first walk reads and keeps every folder (the large one makes the process keep them).
    ASSERT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), counted());
    ASSERT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), counted());
    ASSERT_GE(instrument::IndexedFolderCount(), 5u);

    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"a file deep below grows",
         [&] { WriteText(disk / "A" / "B" / "C" / "deep.bin", std::string(25, 'd')); }},
        {"a file is cut short", [&] { fs::resize_file(disk / "Big" / "File3.txt", 0); }},
        {"a file is made in a kept folder",
         [&] { WriteText(disk / "A" / "new.bin", std::string(5, 'n')); }},
        {"a folder with files is made",
         [&] {
             fs::create_directories(disk / "A" / "Made" / "Below");
             WriteText(disk / "A" / "Made" / "Below" / "f.bin", std::string(33, 'f'));
         }},
        {"a file in the new folder grows",
         [&] { WriteText(disk / "A" / "Made" / "Below" / "f.bin", std::string(44, 'f')); }},
        {"a folder with files moves in from outside",
         [&] { fs::rename(outside_ / "Moved", disk / "A" / "B" / "Moved"); }},
        {"a file replaces another by a rename",
         [&] { fs::rename(disk / "A" / "new.bin", disk / "A" / "B" / "C" / "deep.bin"); }},
        {"a file is taken away", [&] { fs::remove(disk / "Big" / "File4.txt"); }},
        {"a folder with files moves out",
         [&] { fs::rename(disk / "A" / "Made", outside_ / "Made"); }},
        {"a folder is renamed inside the volume",
         [&] { fs::rename(disk / "A" / "B", disk / "Big" / "B2"); }},
        {"a file takes the place of a folder",
         [&] {
             fs::remove_all(disk / "Big" / "B2" / "C");
             WriteText(disk / "Big" / "B2" / "C", std::string(9, 'c'));
         }},
        {"the folders are taken away, all but the large one",
         [&] {
             fs::remove_all(disk / "A");
             fs::remove_all(disk / "Big" / "B2");
         }},
        {"the volume's folder moves away and another takes its place",
         [&] {
             fs::rename(disk, root_ / "Old");
             fs::create_directories(disk / "Fresh");
             WriteText(disk / "Fresh" / "one.bin", std::string(3, 'o'));
         }},
        {"a file in the old folder grows",
         [&] { WriteText(root_ / "Old" / "file.txt", std::string(500, 'o')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), counted());
        EXPECT_EQ(instrument::BytesOnVolume(root_, volume, {volume}), counted());
    }

    // The folder above a volume's folder moves away (no event reaches the volume's folder) and
    // another volume folder is made where it was.
    const instrument::Volume nested{"\\Store\\Vol", 1 << 20, 1 << 19};
    fs::create_directories(root_ / "Store" / "Vol");
    WriteText(root_ / "Store" / "Vol" / "kept.bin", std::string(11, 'k'));
    ASSERT_EQ(instrument::BytesOnVolume(root_, nested, {nested}), 11u);
    ASSERT_EQ(instrument::BytesOnVolume(root_, nested, {nested}), 11u);
    fs::rename(root_ / "Store", root_ / "OldStore");
    fs::create_directories(root_ / "Store" / "Vol");
    WriteText(root_ / "Store" / "Vol" / "other.bin", std::string(2, 'o'));
    EXPECT_EQ(instrument::BytesOnVolume(root_, nested, {nested}), 2u);
}

// Once the folders on the way to a folder are kept, a path in it is resolved without a look at
// them: whatever anyone changed on the way since resolves as a fresh look would.
TEST_F(CePathTest, PathsThroughKeptFoldersFollowChangesOnTheWay) {
    const fs::path big = root_ / "ROMDisk" / "Big";
    fs::create_directories(big / "Sub");
    for (int i = 0; i < 200; ++i) {
        WriteText(big / ("File" + std::to_string(i) + ".txt"), "x");
    }
    WriteText(big / "Sub" / "a.txt", "a");
    fs::create_directories(root_ / "Temp" / "Sub");
    WriteText(root_ / "Temp" / "Sub" / "a.txt", "t");
    // The large folder makes the process keep folders; the next resolution keeps the way.
    ASSERT_EQ(Resolve(u"\\ROMDisk\\Big\\file1.txt", false), 0u);
    ASSERT_EQ(Resolve(u"\\ROMDisk\\Big\\Sub\\a.txt", false), 0u);
    ASSERT_EQ(Resolve(u"\\ROMDisk\\Big\\Sub\\a.txt", false), 0u);
    ASSERT_EQ(host_, big / "Sub" / "a.txt");

    struct Case {
        const char* what;
        std::function<void()> change;
        std::u16string path;
        bool lastMayBeMissing;
        std::uint32_t error;
        fs::path host; // below the root
    } cases[] = {
        {"unchanged", [] {}, u"\\ROMDisk\\Big\\Sub\\A.TXT", false, 0, "ROMDisk/Big/Sub/a.txt"},
        {"a folder at the root in another case", [] {}, u"\\romdisk", false, 0, "ROMDisk"},
        {"the state folder at the root", [] {}, u"\\.Instrument", false, kFileNotFound, ""},
        {"a file made at the root", [&] { WriteText(root_ / "Root.txt", "r"); }, u"\\ROOT.TXT",
         false, 0, "Root.txt"},
        {"a file made since", [&] { WriteText(big / "Sub" / "B.txt", "b"); },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, 0, "ROMDisk/Big/Sub/B.txt"},
        {"the exact name preferred", [&] { WriteText(big / "Sub" / "b.txt", "b"); },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, 0, "ROMDisk/Big/Sub/b.txt"},
        {"a file taken away", [&] { fs::remove(big / "Sub" / "a.txt"); },
         u"\\ROMDisk\\Big\\Sub\\a.txt", false, kFileNotFound, ""},
        {"a missing file to make", [] {}, u"\\ROMDisk\\Big\\Sub\\New.bin", true, 0,
         "ROMDisk/Big/Sub/New.bin"},
        {"a link where the file was",
         [&] { fs::create_symlink("../../../../outside/secret.txt", big / "Sub" / "a.txt"); },
         u"\\ROMDisk\\Big\\Sub\\a.txt", false, kAccessDenied, ""},
        {"a folder on the way renamed", [&] { fs::rename(big / "Sub", big / "Gone"); },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, kPathNotFound, ""},
        {"a file in its place", [&] { WriteText(big / "Sub", "f"); }, u"\\ROMDisk\\Big\\Sub\\b.txt",
         false, kPathNotFound, ""},
        {"a link to a folder inside the root in its place",
         [&] {
             fs::remove(big / "Sub");
             fs::create_directory_symlink("../../Temp/Sub", big / "Sub");
         },
         u"\\ROMDisk\\Big\\Sub\\a.txt", false, 0, "Temp/Sub/a.txt"},
        {"a link to outside the root in its place",
         [&] {
             fs::remove(big / "Sub");
             fs::create_directory_symlink("../../../../outside", big / "Sub");
         },
         u"\\ROMDisk\\Big\\Sub\\secret.txt", false, kAccessDenied, ""},
        {"only another case of the folder's name",
         [&] {
             fs::remove(big / "Sub");
             fs::rename(big / "Gone", big / "SUB");
         },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, 0, "ROMDisk/Big/SUB/b.txt"},
        {"the exact name back beside it",
         [&] {
             fs::create_directories(big / "Sub");
             WriteText(big / "Sub" / "b.txt", "new");
         },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, 0, "ROMDisk/Big/Sub/b.txt"},
        {"the other case asked for", [] {}, u"\\ROMDisk\\Big\\SUB\\b.txt", false, 0,
         "ROMDisk/Big/SUB/b.txt"},
        {"a folder further up moved away and another made in its place",
         [&] {
             fs::rename(root_ / "ROMDisk", root_ / "OldDisk");
             fs::create_directories(root_ / "ROMDisk" / "Big" / "Sub");
         },
         u"\\ROMDisk\\Big\\Sub\\b.txt", false, kFileNotFound, ""},
        {"what the new one holds",
         [&] { WriteText(root_ / "ROMDisk" / "Big" / "Sub" / "c.txt", "c"); },
         u"\\ROMDisk\\Big\\Sub\\C.txt", false, 0, "ROMDisk/Big/Sub/c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Twice: once to keep the way again after a change, once through what was kept.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(Resolve(c.path, c.lastMayBeMissing), c.error);
            EXPECT_EQ(host_, c.error == 0 ? root_ / c.host : fs::path());
        }
    }
}

struct RefusedCase {
    const char* what;
    std::u16string path;
    bool lastMayBeMissing;
    std::uint32_t error;
};

TEST_F(CePathTest, RefusesMalformedPathsWithTheirErrorCodes) {
    const RefusedCase cases[] = {
        {"empty", u"", true, kPathNotFound},
        {"relative", u"ROMDisk\\file.txt", false, kInvalidName},
        {"dot-dot", u"\\ROMDisk\\..\\ROMDisk\\file.txt", false, kInvalidName},
        {"dot-dot last", u"\\ROMDisk\\Temp\\..", true, kInvalidName},
        {"dot", u"\\ROMDisk\\.\\file.txt", false, kInvalidName},
        {"less-than", u"\\ROMDisk\\a<b", true, kInvalidName},
        {"greater-than", u"\\ROMDisk\\a>b", true, kInvalidName},
        {"colon", u"\\ROMDisk\\a:b", true, kInvalidName},
        {"quote", u"\\ROMDisk\\a\"b", true, kInvalidName},
        {"bar", u"\\ROMDisk\\a|b", true, kInvalidName},
        {"question mark", u"\\ROMDisk\\a?b", true, kInvalidName},
        {"star", u"\\ROMDisk\\*", true, kInvalidName},
        {"control character", u"\\ROMDisk\\a\tb", true, kInvalidName},
        {"lone surrogate", std::u16string(u"\\ROMDisk\\a") + char16_t(0xD800), true, kInvalidName},
        {"260 characters", u"\\ROMDisk\\" + std::u16string(251, u'x'), true, kNameTooLong},
        {"missing folder", u"\\ROMDisk\\Missing\\x.bin", true, kPathNotFound},
        {"missing file", u"\\ROMDisk\\Missing.bin", false, kFileNotFound},
        {"file as folder", u"\\ROMDisk\\file.txt\\x", true, kPathNotFound},
        {"state folder", u"\\.instrument", false, kFileNotFound},
        {"state folder, other case", u"\\.INSTRUMENT\\instrument.toml", false, kPathNotFound},
        {"state folder to create", u"\\.Instrument", true, kAccessDenied},
        {"inside state folder", u"\\.instrument\\new.txt", true, kPathNotFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.path, c.lastMayBeMissing), c.error) << c.what;
        EXPECT_TRUE(host_.empty()) << c.what;
    }
    // 259 characters are still a path.
    EXPECT_EQ(Resolve(u"\\ROMDisk\\" + std::u16string(250, u'x'), true), 0u);
}

TEST_F(CePathTest, NeverFollowsSymbolicLinksOutOfTheRoot) {
    fs::create_directory_symlink("../../outside", root_ / "ROMDisk" / "escape");
    fs::create_directory_symlink(outside_, root_ / "ROMDisk" / "absolute");
    fs::create_symlink("../../outside/secret.txt", root_ / "ROMDisk" / "secret.lnk");
    fs::create_symlink("../../outside/new.txt", root_ / "ROMDisk" / "dangling.lnk");
    fs::create_directory_symlink("../.instrument", root_ / "ROMDisk" / "state");
    fs::create_symlink("chain2", root_ / "ROMDisk" / "chain1");
    fs::create_symlink("../../outside/other.txt", root_ / "ROMDisk" / "chain2");
    const RefusedCase cases[] = {
        {"folder link", u"\\ROMDisk\\escape\\secret.txt", false, kAccessDenied},
        {"folder link, new file", u"\\ROMDisk\\escape\\new.txt", true, kAccessDenied},
        {"absolute folder link", u"\\ROMDisk\\ABSOLUTE\\secret.txt", false, kAccessDenied},
        {"file link", u"\\ROMDisk\\secret.lnk", false, kAccessDenied},
        {"dangling link to create", u"\\ROMDisk\\dangling.lnk", true, kAccessDenied},
        {"link into the state folder", u"\\ROMDisk\\state\\instrument.toml", false, kAccessDenied},
        {"chain of dangling links", u"\\ROMDisk\\chain1", true, kAccessDenied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.path, c.lastMayBeMissing), c.error) << c.what;
        EXPECT_TRUE(host_.empty()) << c.what;
    }
}

TEST_F(CePathTest, FollowsSymbolicLinksThatStayInsideTheRoot) {
    fs::create_directory_symlink("../Temp", root_ / "ROMDisk" / "ramdisk");
    fs::create_symlink("file.txt", root_ / "ROMDisk" / "alias.txt");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\RamDisk\\x.bin", true), 0u);
    EXPECT_EQ(host_, root_ / "Temp" / "x.bin");
    EXPECT_EQ(Resolve(u"\\ROMDisk\\alias.txt", false), 0u);
    EXPECT_EQ(host_, root_ / "ROMDisk" / "alias.txt");
}

TEST_F(CePathTest, GivesTheCePathOfHostPathsBelowTheRoot) {
    EXPECT_EQ(instrument::HostToCePath(root_, root_ / "Storage Card" / "Setup.exe"),
              u"\\Storage Card\\Setup.exe");
    EXPECT_EQ(instrument::HostToCePath(root_, root_), u"\\");
    EXPECT_EQ(instrument::HostToCePath(root_, root_ / "ROMDisk" / u8"Ärger"), u"\\ROMDisk\\Ärger");
    EXPECT_EQ(instrument::HostToCePath(root_, outside_ / "secret.txt"), u"");
    EXPECT_EQ(instrument::HostToCePath(root_, root_ / ".." / "outside"), u"");
    EXPECT_EQ(instrument::HostToCePath(root_, base_ / "rootother"), u"");
    EXPECT_EQ(instrument::HostToCePath(root_, root_ / ".instrument" / "instrument.toml"), u"");
    // Reached through a link to the root, the path is still below it.
    fs::create_directory_symlink(root_, base_ / "rootlink");
    EXPECT_EQ(instrument::HostToCePath(root_, base_ / "rootlink" / "ROMDisk"), u"\\ROMDisk");
}

} // namespace
