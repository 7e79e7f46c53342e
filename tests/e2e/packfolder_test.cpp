// The folder unpacker on an instrument: "/up FILE" places every file at its stored CE path, and
// refuses damaged packed folders and paths it may not write without leaving anything behind.
#include "support/instrument_fixture.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <unistd.h>

using testing_support::Instrument;
namespace fs = std::filesystem;

namespace {

// Runs the folder unpacker inside a simulated instrument and compares its exit code, stderr lines
// and the files it leaves with what is expected. The packed folder comes either from Pack, which
// uses the real writer, or from the Raw helpers, which lay out by hand what the writer would
// refuse or not produce. It is written to the instrument's Temp folder before the unpacker is run
// on it. Tree snapshots taken after that write and again after the run show whether a refusal
// changed anything. The last test runs the packing tool on the host, without an instrument.
const char* kUnpacker = "\\Windows\\packfolder.exe";
// The same file as Host("Temp/SetupKVR/Temp.pdz"), as the instrument names it. Both spellings must
// change together, or the unpacker is run on a file that no test wrote.
const char* kInput = "\\Temp\\SetupKVR\\Temp.pdz";

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    std::string bytes(static_cast<std::size_t>(fs::file_size(file, ec)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The stream is a temporary, so it is flushed and closed when the statement ends. A run started
// right after this call therefore reads the complete file.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A writer error marks the test as failed but does not stop it: the ASSERT macros return without a
// value and cannot be used in a function that returns a string.
std::string Pack(const std::vector<packfolder::PackItem>& items) {
    std::stringstream out;
    std::string error;
    EXPECT_TRUE(packfolder::WritePackedFolder(out, items, error)) << error;
    return out.str();
}

// A packed folder of empty files written by hand, for paths the writer refuses.
std::string RawArchive(const std::vector<std::string>& paths) {
    // The length is passed explicitly because the literal holds zero bytes, at which the plain
    // constructor would stop. These 8 bytes are the magic and the version; the entry count follows
    // as 4 bytes, low byte first.
    std::string archive("PKFD\x01\0\0\0", 8);
    for (int i = 0; i < 4; ++i) {
        archive.push_back(static_cast<char>(paths.size() >> (8 * i)));
    }
    for (const auto& path : paths) {
        // The path length takes two bytes, low byte first. The high byte is fixed at zero, so a
        // path given here must stay below 256 bytes.
        archive.push_back(static_cast<char>(path.size()));
        archive.push_back('\0');
        archive += path;
        // Two 8-byte numbers, the stored size and the stream length, both zero. An empty file has
        // no stream, so the next entry follows at once.
        archive.append(16, '\0');
    }
    return archive;
}

// The chunks of a file of zeros packed by the writer: 1 MiB packs to about 1 KiB.
std::string ZeroChunk() {
    // One full chunk of zeros under the two-character path "\x". The substr below skips the
    // header, the 2-byte path length, the 2-byte path and the 16 bytes of sizes, so changing this
    // path means changing that sum.
    const std::string archive = Pack({{"\\x", {}, std::string(packfolder::kChunkSize, '\0')}});
    return archive.substr(packfolder::kHeaderSize + 2 + 2 + 16);
}

// A packed folder of one entry written by hand: its stored size and stream as given.
std::string RawEntryArchive(const std::string& path, std::uint64_t size,
                            const std::string& stream) {
    // The header again, with the entry count of 1 already in its last four bytes.
    std::string archive("PKFD\x01\0\0\0\x01\0\0\0", 12);
    archive.push_back(static_cast<char>(path.size()));
    archive.push_back('\0');
    archive += path;
    // The stored size comes first and the stream length second, each as 8 bytes with the low byte
    // first. The stream length is always the true one, so only the size, or the stream's own
    // content, can disagree with the rest.
    for (std::uint64_t value : {size, static_cast<std::uint64_t>(stream.size())}) {
        for (int i = 0; i < 8; ++i) {
            archive.push_back(static_cast<char>(value >> (8 * i)));
        }
    }
    return archive + stream;
}

// Lines the unpacker wrote to stderr (the instrument adds its summary there as well).
std::vector<std::string> UnpackerLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line. The instrument's summary is
        // told apart by its "instrument:" prefix or its two-space indent, so an unpacker message
        // indented that way would be dropped too.
        if (line.rfind("instrument:", 0) != 0 && line.rfind("  ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class PackfolderTest : public ::testing::Test {
  protected:
    // Also creates the Windows folder, which the refusal tests use as a target that is already a
    // folder.
    void SetUp() override { box.Install("packfolder", "Windows/packfolder.exe"); }

    // For runs that are expected to succeed. A test that compares trees writes the input itself,
    // because its snapshot has to fall between the write and the run.
    testing_support::RunResult Unpack(const std::string& archive) {
        WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), archive);
        return box.Run(kUnpacker, {"/up", kInput});
    }

    // Runs the unpacker on archive, which it must refuse with exitCode and one line naming the
    // input and holding message, leaving the tree as it was.
    void ExpectRefused(const std::string& archive, int exitCode, const char* message) {
        WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), archive);
        // Taken after the input is written, so the comparison at the end also proves that a
        // refusal leaves the input file in place and unchanged.
        auto before = Tree();
        auto r = box.Run(kUnpacker, {"/up", kInput});
        EXPECT_EQ(r.exitCode, exitCode) << r.err;
        auto lines = UnpackerLines(r.err);
        // Stops only this helper when the count is wrong, which keeps lines[0] from being read out
        // of an empty list. The calling loop goes on with its next case.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("packfolder: \\Temp\\SetupKVR\\Temp.pdz: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
        EXPECT_EQ(Tree(), before);
    }

    // Every file and folder below the root except the instrument's state, with a digest of
    // each file's contents (small enough to print when trees differ).
    std::map<std::string, std::string> Tree() {
        std::map<std::string, std::string> tree;
        for (auto it = fs::recursive_directory_iterator(box.Root());
             it != fs::recursive_directory_iterator(); ++it) {
            std::string rel = fs::relative(it->path(), box.Root()).string();
            // The instrument's state is left out, since it belongs to the simulator and not to the
            // files the unpacker places. Disabling the recursion keeps the iterator from
            // descending into it; continue alone would skip just the folder's own entry.
            if (rel == ".instrument") {
                it.disable_recursion_pending();
                continue;
            }
            std::string bytes = it->is_directory() ? std::string() : ReadBytes(it->path());
            // Folders are recorded as well, so a new folder left empty after a refusal shows up as
            // a difference. Only names, sizes and contents count; times and attributes are not
            // compared.
            tree[rel] = it->is_directory()
                            ? "folder"
                            : "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                                  std::to_string(std::hash<std::string>()(bytes));
        }
        return tree;
    }

    // The test framework builds a new fixture object for each test, so each one starts with its
    // own instrument and no files from another test.
    Instrument box;
};

TEST_F(PackfolderTest, PlacesEveryFileInFoldersOfAnyCase) {
    // The folder exists as "TEMP" while the entries below say "temp" and "Temp". Both must end up
    // in this one folder.
    fs::create_directories(box.Host("ROMDisk2/TEMP/SetupKVR/App"));
    WriteBytes(box.Host("ROMDisk2/TEMP/SetupKVR/App/SetupMain.exe"), "old program");
    // Larger than one chunk: 3,000,000 bytes need three chunks of 1 MiB, so joining chunks is
    // tested too. The formula varies the bytes, for example 7919 >> 5 = 247 at i = 1, so a lost or
    // swapped chunk changes the result.
    std::string big(3'000'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) >> 5);
    }
    const std::string archive = Pack({
        {"\\romdisk2\\temp\\setupkvr\\App\\SetupMain.exe", {}, "new program"},
        {"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", {}, "check"},
        {"\\Temp\\SetupKVR\\OsTool\\bin\\os.bin", {}, big},
        {"\\Temp\\SetupKVR\\empty.txt", {}, ""},
    });
    auto r = Unpack(archive);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(UnpackerLines(r.err).empty()) << r.err;

    EXPECT_EQ(ReadBytes(box.Host("ROMDisk2/TEMP/SetupKVR/App/SetupMain.exe")), "new program");
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk2/TEMP/SetupKVR/ChkKvrProd.exe")), "check");
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
    EXPECT_TRUE(ReadBytes(box.Host("Temp/SetupKVR/OsTool/bin/os.bin")) == big);
    EXPECT_TRUE(fs::exists(box.Host("Temp/SetupKVR/empty.txt")));
    // The launcher deletes the input afterwards, not the unpacker.
    EXPECT_TRUE(ReadBytes(box.Host("Temp/SetupKVR/Temp.pdz")) == archive);
    auto tree = Tree();
    // No temporary name may remain, and no second "temp" folder may stand beside "TEMP". The host
    // paths are compared with their case, which is what makes such a duplicate visible.
    for (const auto& [path, contents] : tree) {
        EXPECT_EQ(path.find("~pf"), std::string::npos) << path;
        EXPECT_EQ(path.find("ROMDisk2/temp"), std::string::npos) << path;
    }
}

TEST_F(PackfolderTest, RefusedPackedFoldersLeaveNothingBehind) {
    // Every case has good entries before the refused part: those must not be placed either.
    const std::vector<std::string> good = {"\\ROMDisk\\New\\Folder\\first.txt",
                                           "\\Temp\\SetupKVR\\second.txt"};
    // Puts the bad path last, so the unpacker has already met two acceptable entries when it comes
    // to the one it must refuse.
    auto withPath = [&](const std::string& path) {
        std::vector<std::string> paths = good;
        paths.push_back(path);
        return RawArchive(paths);
    };
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i * i) + "\r\n";
    }
    // The long text comes last and packs to far more than 100 bytes, so the byte changed below
    // lies inside its stream. Headers and sizes stay intact and the damage can only show in the
    // stream itself.
    std::string valid = Pack({{good[0], {}, "first"}, {"\\ROMDisk\\keep.txt", {}, text}});
    std::string corrupt = valid;
    corrupt[corrupt.size() - 100] ^= 0x55;
    std::string badMagic = valid;
    badMagic[0] = 'Q';
    std::string badVersion = valid;
    // The low byte of the version that follows the four magic bytes; the expected message quotes
    // the value 2.
    badVersion[4] = 2;

    // The exit code tells the kind of refusal: 4 for a damaged packed folder, 5 for a stored path
    // that is not allowed or clashes with another entry, 6 for a target that cannot be written on
    // this instrument. In "parent below", two of the three ".." lead back from "\ROMDisk\a" to the
    // root and the third leaves it. The Greek and Cyrillic pairs are capital and small forms of
    // one letter, so folding only ASCII letters would miss them.
    struct Case {
        const char* name;
        std::string archive;
        int exitCode;
        const char* message;
    } cases[] = {
        {"parent folder", withPath("\\..\\x"), 5, "leaves the root"},
        {"parent below", withPath("\\ROMDisk\\a\\..\\..\\..\\x"), 5, "leaves the root"},
        {"host path", withPath("/etc/passwd"), 5, "does not begin at the root"},
        {"empty component", withPath("\\ROMDisk\\\\x"), 5, "empty component"},
        {"state", withPath("\\.instrument\\instrument.toml"), 5, "instrument's own state"},
        {"state in capitals", withPath("\\.INSTRUMENT\\journal.jsonl"), 5,
         "instrument's own state"},
        {"device", withPath("\\GIO1:"), 5, "names a device"},
        {"device in a folder", withPath("\\Temp\\COM1:"), 5, "names a device"},
        {"path twice", withPath("\\temp\\setupkvr\\SECOND.TXT"), 5, "stored twice"},
        {"path twice in Greek",
         RawArchive({good[0], good[1], "\\ROMDisk\\\xCE\xA9", "\\ROMDisk\\\xCF\x89"}), 5,
         "stored twice"},
        {"file and folder in Cyrillic",
         RawArchive({good[0], good[1], "\\ROMDisk\\\xD0\x94", "\\ROMDisk\\\xD0\xB4\\x"}), 5,
         "also stored as a file"},
        {"bad magic", badMagic, 4, "bad magic"},
        {"bad version", badVersion, 4, "version 2"},
        {"truncated", valid.substr(0, valid.size() - 1), 4, "truncated"},
        {"corrupt stream", corrupt, 4, "corrupt stream"},
        {"target is a folder", withPath("\\Windows"), 6, "is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(c.archive, c.exitCode, c.message);
    }
}

// A thousand files in one folder, some already there in another case: every name is matched
// as the instrument matches it, whatever else changes the folder between runs.
TEST_F(PackfolderTest, LargeFoldersAreMatchedWithoutRegardToCase) {
    constexpr int kFiles = 1000;
    // With i below 1000 the longest name, such as "File0999.Dat", takes 12 characters and the
    // closing zero, well within the buffer.
    auto name = [](const char* prefix, int i) {
        char text[32];
        std::snprintf(text, sizeof text, "%s%04d.Dat", prefix, i);
        return std::string(text);
    };
    // Only the even numbers exist beforehand, so the run has to replace 500 files and create 500
    // others in the same folder.
    for (int i = 0; i < kFiles; i += 2) {
        WriteBytes(box.Host("ROMDisk/Big/" + name("File", i)), "old");
    }
    fs::create_directories(box.Host("ROMDisk/Big/Sub"));
    WriteBytes(box.Host("ROMDisk/Big/\xCE\xA9mega.txt"), "old"); // capital omega
    std::vector<packfolder::PackItem> items;
    // The folder and the prefix are spelled in another case than on disk. A match that minded the
    // case would leave "File0002.Dat" beside "FILE0002.Dat".
    for (int i = 0; i < kFiles; ++i) {
        items.push_back({"\\ROMDISK\\big\\" + name("FILE", i), {}, "new " + std::to_string(i)});
    }
    items.push_back({"\\ROMDisk\\Big\\\xCF\x89MEGA.TXT", {}, "new omega"}); // small omega
    auto r = Unpack(Pack(items));
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // One file a name, with the new contents; the folder itself keeps its case.
    std::map<std::u16string, std::string> byFolded;
    for (const auto& entry : fs::directory_iterator(box.Host("ROMDisk/Big"))) {
        std::u16string wide = entry.path().filename().u16string();
        // Keyed by the folded name, so emplace reports false when two files differ only in case.
        // The value keeps the real spelling, which the host needs to open the file.
        EXPECT_TRUE(byFolded.emplace(packfolder::FoldedName(wide), entry.path().filename()).second)
            << entry.path();
    }
    // The thousand numbered files, the omega file and the folder "Sub". The even-numbered files
    // and the omega file were replaced, not added.
    EXPECT_EQ(byFolded.size(), static_cast<std::size_t>(kFiles + 2));
    // Number 2 replaced an old file and number 999 was created by the run, so both ways of placing
    // are checked.
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/Big/" + byFolded[u"file0002.dat"])), "new 2");
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/Big/" + byFolded[u"file0999.dat"])), "new 999");
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/Big/" + byFolded[u"\u03c9mega.txt"])), "new omega");
    EXPECT_FALSE(fs::exists(box.Host("ROMDISK")));

    // Changed by another hand since: a name gone, one in another case, a file where a folder
    // was. Refusals still see the folder as it is now and leave it as it is.
    fs::remove(box.Host("ROMDisk/Big/" + byFolded[u"file0010.dat"]));
    // Changes the spelling on disk from the one the first run left, so the last run below cannot
    // rely on names seen earlier.
    fs::rename(box.Host("ROMDisk/Big/" + byFolded[u"file0011.dat"]),
               box.Host("ROMDisk/Big/fIlE0011.dAt"));
    // Works because "Sub" is empty. It has to go before "SUB" is written, or the host would hold
    // two names that the instrument takes for one.
    fs::remove(box.Host("ROMDisk/Big/Sub"));
    WriteBytes(box.Host("ROMDisk/Big/SUB"), "now a file");
    fs::create_directories(box.Host("ROMDisk/Big/Folder0012.Dat"));
    // A thousand new names that are acceptable by themselves. Each case adds its refused path
    // after them, so a refusal must hold back all of these as well.
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back("\\ROMDisk\\Big\\" + name("New", i));
    }
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"below a file now there", "\\ROMDisk\\big\\sub\\x.txt", "is a file, not a folder"},
        {"a folder now there", "\\ROMDisk\\big\\FOLDER0012.DAT", "is a folder"},
        {"twice in Greek", "\\ROMDisk\\Big\\New0001\xCE\xA3", "stored twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> withCase = paths;
        withCase.push_back(c.path);
        // This case needs two entries, since the clash is between paths within the packed folder
        // and not with a file on disk. Capital sigma comes from c.path and small sigma from here.
        if (std::string(c.message) == "stored twice") {
            withCase.push_back("\\ROMDisk\\Big\\new0001\xCF\x83"); // small sigma
        }
        // A path stored twice is a fault of the packed folder and gives 5; the other two depend on
        // what is on the instrument now and give 6. Comparing with a std::string compares the text
        // and not the pointers.
        ExpectRefused(RawArchive(withCase), c.message == std::string("stored twice") ? 5 : 6,
                      c.message);
    }
    // One target exists under another spelling and the other was removed. The checks below show
    // that the replacement takes the spelling of the stored path and the old spelling disappears.
    r = Unpack(Pack({{"\\ROMDisk\\Big\\FILE0011.DAT", {}, "again"},
                     {"\\ROMDisk\\Big\\file0010.dat", {}, "back"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/Big/FILE0011.DAT")), "again");
    EXPECT_FALSE(fs::exists(box.Host("ROMDisk/Big/fIlE0011.dAt")));
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/Big/file0010.dat")), "back");
}

TEST_F(PackfolderTest, AFileThatCannotBeReplacedUndoesTheWholeRun) {
    // The running unpacker cannot be replaced; the file placed before it is taken back and
    // the file that one replaced comes back.
    WriteBytes(box.Host("ROMDisk/old.txt"), "old contents");
    // The order matters: the first entry replaces a file and the second needs a new folder, so
    // both kinds of change have to be undone when the third fails.
    const std::string archive = Pack({
        {"\\ROMDisk\\old.txt", {}, "new contents"},
        {"\\ROMDisk\\Fresh\\new.txt", {}, "fresh"},
        {"\\Windows\\packfolder.exe", {}, "not a program"},
    });
    WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), archive);
    auto before = Tree();
    auto r = box.Run(kUnpacker, {"/up", kInput});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    auto lines = UnpackerLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The message names the target that failed, so the user can tell which of the three files
    // stopped the run.
    EXPECT_NE(lines[0].find("\\Windows\\packfolder.exe"), std::string::npos) << lines[0];
    // Covers the old contents of old.txt and the absence of the folder "Fresh" as well as of the
    // file in it.
    EXPECT_EQ(Tree(), before);
}

TEST_F(PackfolderTest, FilesThatDoNotFitTheirVolumeAreRefusedBeforeAnyWrite) {
    // A small packed folder whose files together expand past the room left on "\\ROMDisk2".
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n"
                  "[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 2097152\nfree = 1048576\n"
                  "[[volume]]\npath = \"\\\\Temp\"\ncapacity = 134217728\nfree = 100663296\n");
    WriteBytes(box.Host("ROMDisk2/old.txt"), "already there");
    const std::string archive = Pack({
        {"\\ROMDisk\\first.txt", {}, "first"},
        {"\\ROMDisk2\\Temp\\small.txt", {}, std::string(1000, 'x')},
        {"\\ROMDisk2\\Temp\\big.bin", {}, std::string(4u << 20, '\0')},
    });
    // Makes sure the packed folder itself is tiny, so the refusal can only come from the expanded
    // sizes and not from the size of the input.
    ASSERT_LT(archive.size(), 64u << 10);
    WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), archive);
    auto before = Tree();
    auto r = box.Run(kUnpacker, {"/up", kInput});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    auto lines = UnpackerLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The sizes are added up for each volume: 1000 + 4,194,304 = 4,195,304 bytes for "\ROMDisk2".
    // first.txt goes to "\ROMDisk" and is not counted, yet it is not placed either.
    EXPECT_NE(
        lines[0].find("not enough room on \"\\ROMDisk2\": 4195304 bytes to place, 1048576 free"),
        std::string::npos)
        << lines[0];
    EXPECT_EQ(Tree(), before);
    // Refused before the first write: the volume never filled up.
    EXPECT_TRUE(box.Entries("volume_full").empty());

    // The same folder fits once the volume has the room.
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 8388608\n");
    // Uses the input still lying in Temp from the refused run. 8,388,608 free bytes now cover the
    // 4,195,304 needed.
    r = box.Run(kUnpacker, {"/up", kInput});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(box.Host("ROMDisk2/Temp/big.bin")), 4u << 20);
}

TEST_F(PackfolderTest, AFlushThatFailsPlacesNothingAndIsReported) {
    // Every folder that got a file is flushed before the first file is placed: a volume whose
    // flushes fail stops the run before any rename, whether its file comes first or last.
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n"
                  "sync_fails = true\n"
                  "[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 268435456\nfree = 134217728\n"
                  "[[volume]]\npath = \"\\\\Temp\"\ncapacity = 134217728\nfree = 100663296\n");
    WriteBytes(box.Host("ROMDisk/old.txt"), "old contents");
    WriteBytes(box.Host("ROMDisk2/kept.txt"), "kept contents");
    const packfolder::PackItem onFailing{"\\ROMDisk\\old.txt", {}, "new contents"};
    const std::vector<packfolder::PackItem> others{
        {"\\ROMDisk2\\kept.txt", {}, std::string(3u << 20, 'k')},
        {"\\ROMDisk2\\Fresh\\new.txt", {}, "fresh"},
    };
    struct Case {
        const char* what;
        bool failingFirst;
    } cases[] = {{"failing volume's file first", true}, {"failing volume's file last", false}};
    for (const Case& c : cases) {
        std::vector<packfolder::PackItem> items = others;
        items.insert(c.failingFirst ? items.begin() : items.end(), onFailing);
        WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), Pack(items));
        auto before = Tree();
        auto r = box.Run(kUnpacker, {"/up", kInput});
        EXPECT_EQ(r.exitCode, 6) << c.what << r.err;
        auto lines = UnpackerLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << c.what << r.err;
        EXPECT_NE(lines[0].find("\"\\ROMDisk\": cannot write (error 1117)"), std::string::npos)
            << c.what << lines[0];
        EXPECT_EQ(Tree(), before) << c.what;
    }
    // Without the fault the same folder is placed.
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n");
    auto r = box.Run(kUnpacker, {"/up", kInput});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/old.txt")), "new contents");
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk2/Fresh/new.txt")), "fresh");
}

TEST_F(PackfolderTest, ALargeFileWhoseFlushFailsPlacesNothingAndIsReported) {
    // A large file is flushed on its own as soon as it is written: by the flusher while other
    // entries are left to decompress, by its worker when none is. Either flush failing stops
    // the run before any rename and names the file.
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk\"\ncapacity = 536870912\nfree = 268435456\n"
                  "sync_fails = true\n");
    WriteBytes(box.Host("ROMDisk/image.bin"), "old image");
    const packfolder::PackItem large{"\\ROMDisk\\image.bin", {}, std::string(2u << 20, 'i')};
    struct Case {
        const char* what;
        int others; // small files on another volume after it
    } cases[] = {{"the only entry", 0}, {"the first of many", 12}};
    for (const Case& c : cases) {
        std::vector<packfolder::PackItem> items{large};
        for (int i = 0; i < c.others; ++i) {
            items.push_back({"\\ROMDisk2\\f" + std::to_string(i) + ".txt", {}, "small"});
        }
        WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), Pack(items));
        auto before = Tree();
        auto r = box.Run(kUnpacker, {"/up", kInput});
        EXPECT_EQ(r.exitCode, 6) << c.what << r.err;
        auto lines = UnpackerLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << c.what << r.err;
        EXPECT_NE(lines[0].find("\"\\ROMDisk\\image.bin\": cannot write (error 1117)"),
                  std::string::npos)
            << c.what << lines[0];
        EXPECT_EQ(Tree(), before) << c.what;
    }
}

TEST_F(PackfolderTest, FoldersThatExpandPastTheirRoomOrTheirSizesPlaceNothing) {
    box.Configure("[[volume]]\npath = \"\\\\ROMDisk2\"\ncapacity = 536870912\nfree = 268435456\n");
    const std::string chunk = ZeroChunk();
    // Keeps the archive built from 1024 of these below 4 MiB and confirms that a small input
    // really stands for 1 GiB.
    ASSERT_LT(chunk.size(), 4096u);
    std::string gib;
    for (int i = 0; i < 1024; ++i) {
        gib += chunk;
    }
    // A chunk that claims 10 bytes and inflates to 1 MiB; chunks past the stored size.
    std::string inflating = chunk;
    // The first four bytes of a chunk hold the size it claims to give, low byte first. All four
    // are set, since 1 MiB has its only nonzero byte in the third place and leaving it would claim
    // 1 MiB + 10.
    inflating[0] = 10;
    inflating[1] = inflating[2] = inflating[3] = 0;
    // The first case is consistent, 1024 chunks of 1 MiB for 2^30 bytes, so only the missing room
    // refuses it, with 6. The second claims 2^40 bytes, which would take 1,048,576 chunks. That is
    // also far more than the free room, yet 4 is expected: a size the stream cannot give counts as
    // damage, not as a full volume. The last two fit easily by their stored sizes, 10 and 1000
    // bytes, and must be caught by what the chunks give.
    struct Case {
        const char* name;
        std::string archive;
        int exitCode;
        const char* message;
    } cases[] = {
        {"1 MiB that expands to 1 GiB", RawEntryArchive("\\ROMDisk2\\big.bin", 1ull << 30, gib), 6,
         "not enough room on \"\\ROMDisk2\": 1073741824 bytes to place, 268435456 free"},
        {"a size its chunks cannot give", RawEntryArchive("\\ROMDisk2\\big.bin", 1ull << 40, gib),
         4, "size does not match its stream"},
        {"a chunk inflating past its size", RawEntryArchive("\\ROMDisk2\\x.bin", 10, inflating), 4,
         "a chunk does not give its stored size"},
        {"chunks past the stored size", RawEntryArchive("\\ROMDisk2\\x.bin", 1000, chunk + chunk),
         4, "chunks do not give the stored size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(c.archive, c.exitCode, c.message);
        // The journal would show a volume that filled up during the run. None may appear, even for
        // streams that expand past what they state.
        EXPECT_TRUE(box.Entries("volume_full").empty());
    }
}

TEST_F(PackfolderTest, TemporaryFilesOfAKilledRunAreRemovedFromTheFoldersWrittenTo) {
    // Temporary files beside targets, and a temporary folder (a new folder not yet renamed into
    // place) in the folder a new folder goes in.
    const std::vector<std::string> stale = {"ROMDisk/App/~pf1a2b-0.tmp", "ROMDisk/App/~PF9-17.TMP",
                                            "Temp/~pf33-2.tmp",
                                            "ROMDisk2/~pf33-3.tmp/Sub/half.txt"};
    const std::vector<std::string> kept = {"ROMDisk/App/~pf1a2b-1.old", "ROMDisk/App/note.tmp",
                                           "ROMDisk/App/pf1-0.tmp", "ROMDisk/Other/~pf1-0.tmp",
                                           "ROMDisk2/~pfdata/keep.txt"};
    for (const auto& f : stale) {
        WriteBytes(box.Host(f), "half written");
    }
    for (const auto& f : kept) {
        WriteBytes(box.Host(f), "keep");
    }
    auto r = Unpack(Pack({{"\\romdisk\\app\\new.txt", {}, "new"},
                          {"\\Temp\\t.txt", {}, "t"},
                          {"\\ROMDisk2\\Fresh\\f.txt", {}, "f"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk/App/new.txt")), "new");
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk2/Fresh/f.txt")), "f");
    EXPECT_FALSE(fs::exists(box.Host("ROMDisk2/~pf33-3.tmp")));
    for (const auto& f : stale) {
        EXPECT_FALSE(fs::exists(box.Host(f))) << f;
    }
    for (const auto& f : kept) {
        EXPECT_TRUE(fs::exists(box.Host(f))) << f;
    }
}

TEST_F(PackfolderTest, NewFoldersWhosePathsLeaveNoRoomForATemporaryFolderNameAreStillPlaced) {
    // A new folder is written under a temporary name of up to 26 characters: in place of "N"
    // it would make the long name's path (259 characters, the most) too long, so that folder's
    // file gets a temporary name of its own instead; "\\Temp\\Short" goes whole.
    const std::string longName = std::string(247, 'n') + ".txt";
    auto r = Unpack(
        Pack({{"\\Temp\\N\\" + longName, {}, "long"}, {"\\Temp\\Short\\Sub\\a.txt", {}, "a"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(box.Host("Temp/N/" + longName)), "long");
    EXPECT_EQ(ReadBytes(box.Host("Temp/Short/Sub/a.txt")), "a");
    for (const auto& [path, contents] : Tree()) {
        EXPECT_EQ(path.find("~pf"), std::string::npos) << path;
    }
}

TEST_F(PackfolderTest, PackingToolsRefuseThePathsTheUnpackerCannotPlace) {
    // The unpacker needs room for a temporary name of 26 characters beside each target: the
    // folder's length plus 27 may reach 259, not 260. The packing tools draw the same line.
    const std::string tool = (testing_support::BinDir() / "packfolder-tool").string();
    // A sibling of the instrument's root and not a folder in it, so the tools' files never appear
    // in Tree.
    const fs::path dir = box.Root().string() + "-tools";
    WriteBytes(dir / "x.txt", "contents");
    struct Case {
        std::size_t folderLength;
        // 232 + 27 = 259 is the longest that is accepted and 233 + 27 = 260 the first that is
        // refused, so an error of one in either direction fails a case.
        bool placed;
    } cases[] = {{232, true}, {233, false}};
    for (const Case& c : cases) {
        // "\Temp\" has 6 characters, the first folder 100 and the separator 1, which makes the 107
        // subtracted here. For 232 the second folder gets 125 characters.
        const std::string folder =
            "\\Temp\\" + std::string(100, 'd') + "\\" + std::string(c.folderLength - 107, 'e');
        ASSERT_EQ(folder.size(), c.folderLength);
        const std::string path = folder + "\\x.txt";
        SCOPED_TRACE("folder of " + std::to_string(c.folderLength));

        // The unpacker on the instrument, given such an entry anyway.
        WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), RawArchive({path}));
        auto before = Tree();
        auto r = box.Run(kUnpacker, {"/up", kInput});
        EXPECT_EQ(r.exitCode, c.placed ? 0 : 6) << r.err;
        if (c.placed) {
            // Drops the leading backslash and turns the others round, which gives the form Host
            // takes.
            std::string host = path.substr(1);
            std::replace(host.begin(), host.end(), '\\', '/');
            EXPECT_TRUE(fs::exists(box.Host(host)));
        } else {
            EXPECT_NE(r.err.find("too long for unpacking"), std::string::npos) << r.err;
            EXPECT_EQ(Tree(), before);
        }

        // packfolder-tool and mkpackage refuse at build time what it refuses, naming the path.
        const std::string packed = (dir / "x.pdz").string();
        // The output of the case before would otherwise still be there, and the check for
        // existence below would say nothing about this run.
        fs::remove(packed);
        r = testing_support::RunHost(
            {tool, "pack", "--output", packed, (dir / "x.txt").string() + "=" + path});
        EXPECT_EQ(r.exitCode, c.placed ? 0 : 1) << r.err;
        EXPECT_EQ(fs::exists(packed), c.placed);
        // The path stands in single quotes, a literal string in TOML, so its backslashes need no
        // escaping.
        WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfiles = { '" +
                                              path + "' = \"x.txt\" }\n");
        const fs::path package = dir / "Setup.exe";
        fs::remove(package);
        auto m = testing_support::BuildPackage(dir / "manifest.toml", package);
        EXPECT_EQ(m.exitCode == 0, c.placed) << m.err;
        EXPECT_EQ(fs::exists(package), c.placed);
        if (!c.placed) {
            // r was assigned anew by the packfolder-tool run, so these are the messages of the two
            // build tools and not the unpacker's.
            for (const std::string& err : {r.err, m.err}) {
                EXPECT_NE(err.find("path \"" + path + "\" is too long for unpacking"),
                          std::string::npos)
                    << err;
            }
        }
    }
    fs::remove_all(dir);
}

TEST_F(PackfolderTest, CommandLineOtherThanUpFileIsRefused) {
    // Nothing at all, the option without its file, an unknown option, and the right word without
    // its slash. Each must end in the same usage line.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"/up"}, {"/down", kInput}, {"up", kInput}}) {
        auto r = box.Run(kUnpacker, args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        auto lines = UnpackerLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0], "packfolder: usage: packfolder /up FILE");
    }
    auto missing = box.Run(kUnpacker, {"/up", "\\Temp\\none.pdz"});
    // A correct command line with an input that does not exist has its own code, 3, apart from the
    // 1 for wrong usage.
    EXPECT_EQ(missing.exitCode, 3) << missing.err;
}

TEST(PackfolderToolTest, PacksFoldersAndFileListsAndListsThem) {
    const fs::path dir =
        fs::temp_directory_path() / ("packfolder-tool-" + std::to_string(getpid()));
    fs::remove_all(dir);
    WriteBytes(dir / "root/ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe", "check");
    WriteBytes(dir / "gioupbin.so", "driver");
    const std::string tool = (testing_support::BinDir() / "packfolder-tool").string();
    auto list = [&](const fs::path& file) {
        return testing_support::RunHost({tool, "list", file.string()});
    };

    // With --root the stored path is the file's place below the given folder, written as a CE path
    // from the root.
    auto r = testing_support::RunHost(
        {tool, "pack", "--root", (dir / "root").string(), "--output", (dir / "a.pdz").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto l = list(dir / "a.pdz");
    EXPECT_EQ(l.exitCode, 0) << l.err;
    EXPECT_NE(l.out.find("\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe"), std::string::npos) << l.out;

    // Without --root each argument is HOST=TARGET, so the stored name need not resemble the host
    // file's: here a .so is stored as a .dll.
    r = testing_support::RunHost(
        {tool, "pack", "--output", (dir / "b.pdz").string(),
         (dir / "gioupbin.so").string() + "=\\Temp\\SetupKVR\\gioupbin.dll"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    l = list(dir / "b.pdz");
    EXPECT_NE(l.out.find("\\Temp\\SetupKVR\\gioupbin.dll"), std::string::npos) << l.out;

    // A damaged packed folder is named as such; a bad target path gives no output at all.
    std::string bytes = ReadBytes(dir / "b.pdz");
    // One byte short is the smallest cut, and the listing must already notice it.
    WriteBytes(dir / "cut.pdz", bytes.substr(0, bytes.size() - 1));
    l = list(dir / "cut.pdz");
    EXPECT_NE(l.exitCode, 0);
    EXPECT_NE(l.err.find("truncated"), std::string::npos) << l.err;
    r = testing_support::RunHost({tool, "pack", "--output", (dir / "c.pdz").string(),
                                  (dir / "gioupbin.so").string() + "=\\..\\gioupbin.dll"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("leaves the root"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "c.pdz"));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        // Adds 1 for a file and 0 for a folder. The iterator does not descend, so "root" and the
        // file below it are not counted.
        files += e.is_regular_file();
    }
    EXPECT_EQ(files, 4u); // gioupbin.so, a.pdz, b.pdz, cut.pdz: no temporary file left
    fs::remove_all(dir);
}

} // namespace

namespace {

// A packed folder taken apart on the PC: every file below DIR as the unpacker would place it
// below the instrument's root, or, on any fault, no DIR at all.
TEST(PackfolderToolTest, ExtractPlacesEveryFileBelowTheFolderOrNothing) {
    const fs::path dir =
        fs::temp_directory_path() / ("packfolder-extract-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const std::map<std::string, std::string> files = {
        {"ROMDisk2/Temp/SetupKVR/App/SetupMain.exe", std::string(300000, 'm') + "end"},
        {"ROMDisk2/Temp/SetupKVR/App/SetupMain.toml", "exit = 0\n"},
        {"Temp/SetupKVR/empty.bin", ""},
    };
    for (const auto& [path, bytes] : files) {
        WriteBytes(dir / "root" / path, bytes);
    }
    const std::string tool = (testing_support::BinDir() / "packfolder-tool").string();
    auto pack = testing_support::RunHost(
        {tool, "pack", "--root", (dir / "root").string(), "--output", (dir / "a.pdz").string()});
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    const std::string bytes = ReadBytes(dir / "a.pdz");
    WriteBytes(dir / "cut.pdz", bytes.substr(0, bytes.size() - 1));
    fs::create_directories(dir / "there");

    struct Case {
        const char* name;
        const char* input;
        const char* output;
        int exitCode;
        const char* message; // on stderr
    } cases[] = {
        {"a whole packed folder", "a.pdz", "out", 0, ""},
        {"a cut packed folder", "cut.pdz", "cut", 1, "truncated"},
        {"no packed folder", "none.pdz", "none", 1, "No such file"},
        {"a folder that exists", "a.pdz", "there", 1, "exists already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testing_support::RunHost(
            {tool, "extract", (dir / c.input).string(), "-o", (dir / c.output).string()});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.exitCode != 0) {
            EXPECT_EQ(fs::exists(dir / c.output), std::string(c.output) == "there");
            continue;
        }
        std::size_t found = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / c.output)) {
            if (e.is_regular_file()) {
                const std::string path = fs::relative(e.path(), dir / c.output).string();
                ASSERT_EQ(files.count(path), 1u) << path;
                EXPECT_EQ(ReadBytes(e.path()), files.at(path)) << path;
                ++found;
            }
        }
        EXPECT_EQ(found, files.size());
    }
    EXPECT_TRUE(fs::is_empty(dir / "there"));
    // Nothing is left beside the outputs: no partial folder of a failed extraction.
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
    }
    fs::remove_all(dir);
}

} // namespace
