// The packaging tool: update files built from the sample manifests have the layout the
// launcher reads, list and verify read them back, refusals leave no output, and verify names
// the first fault of a damaged package.
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"
#include "tools/packfolder/pack_format.h"
#include "wire/container.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::ReadBytes;
using testing_support::RunHost;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

namespace {

// The tests run mkpackage as a separate process and judge it by exit status, messages and the raw
// bytes of the package. Packages are mostly built on a small made-up image whose size is known, so
// the fixture can compute where the table and each payload lie. The tests of damage take a good
// package, change bytes at such a computed place and expect the tool to name that very fault.
// These offsets depend on the number of entries: the digest table, added unless --no-digests is
// given, is one more entry and moves the payloads by 24 bytes.
const fs::path kSamples = fs::path(SETUP_SOURCE_DIR) / "samples" / "package";
const std::string kMarker(kPackageMarker, kPackageMarkerLength);
// With the line ends the three lines have 16, 22 and 16 bytes, 54 together, which is the size of
// the last entry in the shipped layout.
const std::string kVersionText = "SetupMain=3.55\r\nBootloader=2-0.01_02\r\nOS=2-1.02EN_07\r\n";

// Copies the bytes because a field may lie at an odd address in the package, where reading it
// through a pointer would not be allowed.
std::uint32_t Get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Changes four bytes in place and leaves the checks alone. A test that wants to get past the table
// check calls FixTableCheck afterwards.
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    std::memcpy(s.data() + at, &v, 4);
}

// Recomputes the table check of a package whose table was changed on purpose.
void FixTableCheck(std::string& package, std::size_t packageAt) {
    // The check covers the entries without the 8-byte header: for three entries the block size is
    // 80 and 72 bytes are summed. Without the new value, verify would stop at the table check
    // before it came to the fault under test.
    std::uint32_t blockSize = Get32(package, packageAt);
    Put32(package, packageAt + 4, CheckValue(package.data() + packageAt + 8, blockSize - 8));
}

// Gives each test a folder of its own with a launcher image in it. PackageAt, Entry and Payload
// count from the size of that image, so they fit only packages built on bare.exe.
class MkpackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir = fs::temp_directory_path() /
              ("mkpackage-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(dir);
        // A stand-in for the bare launcher: an image that holds the marker once.
        std::string image = "MZ" + std::string(3000, '\x90') + kMarker + std::string(777, '\0');
        WriteBytes(dir / "bare.exe", image);
        launcherSize = image.size();
    }
    void TearDown() override { fs::remove_all(dir); }

    testing_support::RunResult Mk(std::vector<std::string> args) {
        args.insert(args.begin(), (BinDir() / "mkpackage").string());
        return RunHost(args);
    }
    // Builds with the given options; the layout tests give --no-digests, which leaves the
    // table exactly as the manifest has it.
    testing_support::RunResult Build(const fs::path& manifest, const fs::path& output,
                                     const std::vector<std::string>& options = {},
                                     const fs::path& launcher = {}) {
        // The options come last, after the fixed arguments. An empty launcher path stands for
        // bare.exe. The strip test gives the real launcher instead and so has to read its package
        // through list and extract.
        std::vector<std::string> args = {"build",
                                         "--launcher",
                                         (launcher.empty() ? dir / "bare.exe" : launcher).string(),
                                         "--bin",
                                         BinDir().string(),
                                         "--manifest",
                                         manifest.string(),
                                         "--output",
                                         output.string()};
        args.insert(args.end(), options.begin(), options.end());
        return Mk(args);
    }
    // Where the block size stands, directly behind the marker that mkpackage appends to the
    // launcher.
    std::size_t PackageAt() const { return launcherSize + kPackageMarkerLength; }
    // The payload of entry i of a package built on the fixture's launcher.
    std::string Payload(const std::string& package, std::size_t i) const {
        // The table holds lengths only, so the position is the end of the block plus the lengths
        // of the entries before. For entry 2 these are the lengths of entries 0 and 1.
        std::size_t at = PackageAt() + Get32(package, PackageAt());
        for (std::size_t k = 0; k < i; ++k) {
            at += Entry(package, k).payloadLength;
        }
        return package.substr(at, Entry(package, i).payloadLength);
    }
    // Entry i starts 8 bytes of header and 24 * i bytes into the block. The index must lie within
    // the table: nothing here compares it with the block size.
    PackageEntry Entry(const std::string& package, std::size_t i) const {
        PackageEntry e;
        std::memcpy(&e, package.data() + PackageAt() + 8 + 24 * i, sizeof(e));
        return e;
    }
    // Only the inputs are left in the folder: no output, no temporary files.
    void ExpectOnlyInputs() {
        // Tests that call this keep their inputs under bare.exe, in or a name starting with
        // manifest. An input under another name would be reported as left behind.
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "bare.exe" || name == "in" || name.rfind("manifest", 0) == 0)
                << "left behind: " << name;
        }
    }

    fs::path dir;
    std::size_t launcherSize = 0;
};

TEST_F(MkpackageTest, SampleManifestGivesTheTableOfTheShippedPackage) {
    const fs::path out = dir / "Setup.exe";
    auto r = Build(kSamples / "manifest.toml", out, {"--no-digests"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string package = ReadBytes(out);
    ASSERT_EQ(package.compare(0, launcherSize, ReadBytes(dir / "bare.exe")), 0);
    ASSERT_EQ(package.compare(launcherSize, kPackageMarkerLength, kMarker), 0);
    // 8 bytes of header and 8 * 24 bytes of entries. A terminator would make it 224.
    ASSERT_EQ(Get32(package, PackageAt()), 200u); // eight entries, no terminator
    EXPECT_EQ(Get32(package, PackageAt() + 4), CheckValue(package.data() + PackageAt() + 8, 192));

    // The expected rows are in the order of the manifest, not sorted by stage: the stage 1 entries
    // stand after those of stage 2, and the tool has to leave them there.
    struct Row {
        std::uint32_t type, stage, order;
    } rows[] = {{1, 0, 0},  {21, 0, 1}, {50, 2, 0}, {50, 2, 1},
                {51, 2, 2}, {17, 1, 0}, {50, 1, 1}, {10, 9, 0}};
    std::size_t offset = PackageAt() + 200;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < 8; ++i) {
        PackageEntry e = Entry(package, i);
        EXPECT_EQ(e.typeCode, rows[i].type) << i;
        EXPECT_EQ(e.stage, rows[i].stage) << i;
        EXPECT_EQ(e.order, rows[i].order) << i;
        EXPECT_EQ(e.refLength, 0u);
        EXPECT_EQ(e.refOffset, 0u);
        // This has to stop the test: substr would quietly return a shorter string, and CheckValue
        // would then read beyond it.
        ASSERT_LE(offset + e.payloadLength, package.size());
        payloads.push_back(package.substr(offset, e.payloadLength));
        EXPECT_EQ(e.payloadCheck, CheckValue(payloads.back().data(), e.payloadLength)) << i;
        offset += e.payloadLength;
    }
    // The last payload ends with the file, so there is neither padding nor anything appended.
    EXPECT_EQ(offset, package.size());
    EXPECT_TRUE(payloads[0] == ReadBytes(BinDir() / "packfolder"));
    EXPECT_EQ(payloads[7], kVersionText);

    // The packed folders give the files of their sample folders at their CE paths.
    struct Source final : packfolder::Source {
        explicit Source(const std::string& b) : bytes(b) {}
        std::uint64_t Size() const override { return bytes.size(); }
        bool ReadAt(std::uint64_t at, void* out, std::size_t n) override {
            std::memcpy(out, bytes.data() + at, n);
            return true;
        }
        // Refers to the payload in the vector, which therefore must not grow or go away while the
        // reader is in use.
        const std::string& bytes;
    };
    // Entry 6 is the application folder, type 50 at stage 1.
    Source source(payloads[6]);
    packfolder::Reader reader(source);
    packfolder::Error error;
    ASSERT_TRUE(reader.Open(error)) << error.message;
    std::vector<std::string> paths;
    for (const auto& entry : reader.Entries()) {
        paths.push_back(entry.path);
    }
    // The test is about which files there are. The order in which they are packed is left open by
    // sorting them.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe",
                                               "\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.toml"}));

    auto list = Mk({"list", out.string()});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const char* kinds[] = {"UnpackerToolItem",   "ProductCheckToolItem",    "SetupMainResetItem",
                           "SetupMainResetItem", "SetupMainChildResetItem", "ProductCheckItem",
                           "SetupMainResetItem", "VersionInfoItem"};
    std::istringstream lines(list.out);
    std::string line;
    std::size_t seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::size_t entry, at, length;
        std::string check;
        std::uint32_t stage, order, type;
        std::string kind;
        // Only lines with these eight fields in this order count. Headings fail at the first
        // number and are passed over.
        if (fields >> entry >> at >> length >> check >> stage >> order >> type >> kind) {
            ASSERT_LT(entry, 8u) << line;
            // Counts up with the rows, so a missing, repeated or misplaced entry fails here.
            EXPECT_EQ(entry, seen++);
            EXPECT_EQ(type, rows[entry].type) << line;
            EXPECT_EQ(stage, rows[entry].stage) << line;
            EXPECT_EQ(order, rows[entry].order) << line;
            EXPECT_EQ(kind, kinds[entry]) << line;
            EXPECT_EQ(length, payloads[entry].size()) << line;
        }
    }
    // Without this a changed line format would let the test pass, because no line would parse and
    // the loop would check nothing.
    EXPECT_EQ(seen, 8u) << list.out;

    auto verify = Mk({"verify", out.string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find("ok"), std::string::npos) << verify.out;
}

TEST_F(MkpackageTest, SampleEntryUnpacksOnTheInstrument) {
    const fs::path out = dir / "Setup.exe";
    ASSERT_EQ(Build(kSamples / "manifest.toml", out, {"--no-digests"}).exitCode, 0);
    const std::string package = ReadBytes(out);
    // 200 is the size of the block with eight entries, which holds only because the package is
    // built without the digest table.
    std::size_t offset = PackageAt() + 200;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < 8; ++i) {
        PackageEntry e = Entry(package, i);
        payloads.push_back(package.substr(offset, e.payloadLength));
        offset += e.payloadLength;
    }
    // The unpacker as the type 1 item installs it, and the stage 1 application folder.
    Instrument box;
    WriteBytes(box.Host("Windows/packfolder.exe"), payloads[0]);
    // A payload is bare bytes without a file mode, and a newly written file is not executable, so
    // the right to run it has to be added.
    fs::permissions(box.Host("Windows/packfolder.exe"), fs::perms::owner_all,
                    fs::perm_options::add);
    // Entry 6 is put where the command line below expects it. The unpacker takes the target
    // folders from the paths packed inside, so the files land under ROMDisk2 and not beside the
    // archive.
    WriteBytes(box.Host("Temp/SetupKVR/Temp.pdz"), payloads[6]);
    auto r = box.Run("\\Windows\\packfolder.exe", {"/up", "\\Temp\\SetupKVR\\Temp.pdz"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The built sample program, and the settings file beside it from the sample folder.
    EXPECT_TRUE(ReadBytes(box.Host("ROMDisk2/Temp/SetupKVR/App/SetupMain.exe")) ==
                ReadBytes(BinDir() / "sampleprog"));
    EXPECT_EQ(ReadBytes(box.Host("ROMDisk2/Temp/SetupKVR/App/SetupMain.toml")),
              ReadBytes(kSamples / "06-application/ROMDisk2/Temp/SetupKVR/App/SetupMain.toml"));
}

TEST_F(MkpackageTest, ShippedSizesGiveTheShippedLayout) {
    const fs::path out = dir / "Setup.exe";
    auto r = Build(kSamples / "shipped-sizes.toml", out, {"--no-digests"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // These add up to 84,246,996 bytes. The 264 bytes of marker and table bring that to
    // 84,247,260, which is the difference 84,481,756 - 234,496 checked below.
    const std::uint32_t sizes[] = {65536, 17529, 21109469, 3012269, 10374524, 209, 49667406, 54};
    const std::string package = ReadBytes(out);
    // As in the shipped file: the payloads start 264 bytes after the marker's start and end at
    // the end of the file, 84,481,756 - 234,496 bytes after the image.
    EXPECT_EQ(package.size(), launcherSize + (84'481'756u - 234'496u));
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(Entry(package, i).payloadLength, sizes[i]) << i;
    }
    EXPECT_EQ(package.substr(package.size() - 54), kVersionText);
    // The same manifest gives the same bytes again.
    ASSERT_EQ(Build(kSamples / "shipped-sizes.toml", dir / "again.exe", {"--no-digests"}).exitCode,
              0);
    // EXPECT_TRUE on the comparison keeps a failure from printing two packages of about 84 MB.
    EXPECT_TRUE(ReadBytes(dir / "again.exe") == package);
    EXPECT_EQ(Mk({"verify", out.string()}).exitCode, 0);
}

TEST_F(MkpackageTest, TerminatorEndsTheTableWithAnAllZeroEntry) {
    WriteBytes(dir / "in/a.bin", "abc");
    WriteBytes(dir / "manifest.toml",
               "terminator = true\n"
               "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"in/a.bin\"\n"
               "[[entry]]\ntype = 10\nstage = 9\norder = 0\nsize = 0\n");
    auto r = Build(dir / "manifest.toml", dir / "out.exe", {"--no-digests"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string package = ReadBytes(dir / "out.exe");
    // Two entries and the terminator: the block size counts the terminator like any other entry,
    // and the first payload starts at 8 + 72 = 80.
    ASSERT_EQ(Get32(package, PackageAt()), 8u + 3 * 24);
    // The third entry, 8 bytes of header and two entries of 24 bytes into the block. The entry of
    // size 0 before it is no terminator, since its type and check are not zero.
    EXPECT_EQ(package.substr(PackageAt() + 8 + 48, 24), std::string(24, '\0'));
    // The check is the complement of the byte sum: 0x61 + 0x62 + 0x63 is 0x126, and inverted that
    // is 0xFFFFFED9. With no bytes the sum is 0, which gives 0xFFFFFFFF for the empty payload.
    EXPECT_EQ(Entry(package, 0).payloadCheck, 0xFFFFFED9u); // "abc"
    EXPECT_EQ(Entry(package, 1).payloadCheck, 0xFFFFFFFFu); // empty payload
    // The text runs to the end of the file, so neither the empty payload nor the terminator adds a
    // byte.
    EXPECT_EQ(package.substr(PackageAt() + 80), "abc");
    auto list = Mk({"list", (dir / "out.exe").string()});
    EXPECT_NE(list.out.find("terminator after entry 2"), std::string::npos) << list.out;
    EXPECT_EQ(Mk({"verify", (dir / "out.exe").string()}).exitCode, 0);
}

TEST_F(MkpackageTest, RefusalsLeaveNoOutput) {
    WriteBytes(dir / "in/a.bin", "abc");
    WriteBytes(dir / "in/noMarker.exe", "MZ" + std::string(5000, 'x'));
    // A launcher must hold the marker exactly once, because the package is looked for at its
    // second occurrence. Here the second would be the launcher's own.
    WriteBytes(dir / "in/twice.exe", "MZ" + kMarker + "x" + kMarker);
    // The image ends in 19 marker characters: the reader's search would run through the
    // appended marker without finding it.
    WriteBytes(dir / "in/partial.exe", "MZ" + kMarker + "x" + kMarker.substr(0, 19));
    WriteBytes(dir / "in/root/Temp/a:b", "x");
    { std::ofstream big(dir / "in/big.bin"); }
    // 2^31 bytes, the first size that is no longer below 2 GiB. The file is extended without
    // writing data, so the test needs hardly any disk space for it.
    fs::resize_file(dir / "in/big.bin", std::uintmax_t{1} << 31); // sparse

    // The extra keys are put before the payload key, in the same table. An empty payload leaves an
    // entry that has no payload key at all.
    auto entry = [](const std::string& payload, const std::string& extra = "") {
        return "[[entry]]\ntype = 1\nstage = 0\norder = 0\n" + extra + payload + "\n";
    };
    const std::string one = entry("file = \"in/a.bin\"");
    struct Case {
        const char* name;
        std::string manifest;
        // The word NOBIN is no file name: it picks the good launcher and leaves out --bin.
        std::string launcher; // below dir, empty: the good one
        const char* message;
    } cases[] = {
        {"launcher without marker", one, "in/noMarker.exe", "does not occur"},
        {"launcher with the marker twice", one, "in/twice.exe", "occurs 2 times"},
        {"launcher ending in part of the marker", one, "in/partial.exe", "would not find"},
        {"missing payload", entry("file = \"in/none.bin\""), "", "in/none.bin"},
        {"missing folder", entry("folder = \"in/nothere\""), "", "nothere"},
        {"file name the instrument cannot hold", entry("folder = \"in/root\""), "",
         "names a device"},
        {"2 GiB file", entry("file = \"in/big.bin\""), "", "below 2 GiB"},
        {"2 GiB altogether", entry("size = 1073741824") + entry("size = 1073741824"), "",
         "below 2 GiB"},
        {"no entries", "terminator = true\n", "", "no [[entry]]"},
        {"two payloads", entry("file = \"in/a.bin\"", "size = 3\n"), "", "exactly one payload"},
        {"no payload", entry(""), "", "exactly one payload"},
        {"missing type", "[[entry]]\nstage = 0\norder = 0\nsize = 1\n", "", "missing \"type\""},
        {"negative stage", "[[entry]]\ntype = 1\nstage = -1\norder = 0\nsize = 1\n", "",
         "\"stage\" must be"},
        {"order too large", "[[entry]]\ntype = 1\nstage = 0\norder = 4294967296\nsize = 1\n", "",
         "\"order\" must be"},
        {"unknown key", entry("size = 1", "colour = \"red\"\n"), "", "unknown key \"colour\""},
        {"program without --bin", entry("file = \"@packfolder\""), "NOBIN", "--bin"},
        {"not TOML", "[[entry]\n", "", "manifest.toml:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "manifest.toml", c.manifest);
        std::vector<std::string> args = {"build",
                                         "--manifest",
                                         (dir / "manifest.toml").string(),
                                         "--output",
                                         (dir / "out.exe").string(),
                                         "--launcher"};
        std::string launcher = c.launcher;
        args.push_back(
            (dir / (launcher.empty() || launcher == "NOBIN" ? "bare.exe" : launcher)).string());
        if (launcher != "NOBIN") {
            args.insert(args.end(), {"--bin", BinDir().string()});
        }
        auto r = Mk(args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Searching from position 0 only makes this a test of the beginning: the message has to
        // start with the program's name.
        EXPECT_EQ(r.err.rfind("mkpackage: ", 0), 0u) << r.err;
        // Runs after each refusal, so an output or temporary file is reported under the case that
        // left it.
        ExpectOnlyInputs();
    }
    // A refused build leaves an older output as it was.
    WriteBytes(dir / "manifest.toml", one);
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "out.exe").exitCode, 0);
    const std::string before = ReadBytes(dir / "out.exe");
    // The manifest now names a file that is not there. The build has to fail without having opened
    // the finished out.exe for writing.
    WriteBytes(dir / "manifest.toml", entry("file = \"in/none.bin\""));
    EXPECT_NE(Build(dir / "manifest.toml", dir / "out.exe").exitCode, 0);
    EXPECT_EQ(ReadBytes(dir / "out.exe"), before);
}

TEST_F(MkpackageTest, VerifyNamesTheFirstFault) {
    WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 1000\n"
                                      "[[entry]]\ntype = 21\nstage = 0\norder = 1\nsize = 2000\n"
                                      "[[entry]]\ntype = 10\nstage = 9\norder = 0\nsize = 54\n");
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "good.exe", {"--no-digests"}).exitCode, 0);
    const std::string good = ReadBytes(dir / "good.exe");
    const std::size_t at = PackageAt();
    // The payloads of 1000, 2000 and 54 bytes start at 0, 1000 and 3000 from here. The cases use
    // these numbers to hit a certain entry.
    const std::size_t payloads = at + 8 + 3 * 24;

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* fault;
    } cases[] = {
        {"payload byte of entry 1", [&](std::string& p) { p[payloads + 1000 + 17] ^= 1; },
         "entry 1: payload check"},
        {"payload bytes of entries 1 and 2",
         [&](std::string& p) {
             // Two entries are damaged, and the message has to name the first of them.
             p[payloads + 1000 + 5] ^= 1;
             p[payloads + 3000 + 5] ^= 1;
         },
         "entry 1: payload check"},
        {"last payload byte", [&](std::string& p) { p.back() ^= 0x80; }, "entry 2: payload check"},
        {"table byte", [&](std::string& p) { p[at + 8 + 24 + 8] ^= 1; }, "table: tableCheck"},
        {"tableCheck", [&](std::string& p) { p[at + 4] ^= 1; }, "table: tableCheck"},
        {"blockSize 8", [&](std::string& p) { Put32(p, at, 8); }, "blockSize 8 is not above 8"},
        {"blockSize 7", [&](std::string& p) { Put32(p, at, 7); }, "blockSize 7 is not above 8"},
        {"blockSize past the end", [&](std::string& p) { Put32(p, at, 0x7FFFFFF0); },
         "reaches past the end"},
        {"cut inside the last payload", [&](std::string& p) { p.pop_back(); },
         "entry 2: payload at"},
        {"cut inside the header", [&](std::string& p) { p.resize(at + 5); }, "fewer than 8 bytes"},
        {"no package", [&](std::string& p) { p.resize(launcherSize); },
         "marker does not occur a second time"},
        {"type code that fails construction",
         [&](std::string& p) {
             // Counts 8 bytes of header, 24 for entry 0 and 16 to the type code within entry 1.
             // The table check is then made good, otherwise that would be the fault reported.
             Put32(p, at + 8 + 24 + 16, 13);
             FixTableCheck(p, at);
         },
         "entry 1: type code 13"},
        {"payload length past the end",
         [&](std::string& p) {
             // The length is the first field of an entry, here entry 2. The value is so close to
             // 2^32 that adding the payload's position in 32 bits would wrap round to a small
             // number and look as if it fitted.
             Put32(p, at + 8 + 48, 0xFFFFFF00u);
             FixTableCheck(p, at);
         },
         "entry 2: payload at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that the damage does not add up.
        std::string damaged = good;
        c.damage(damaged);
        WriteBytes(dir / "bad.exe", damaged);
        auto r = Mk({"verify", (dir / "bad.exe").string()});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    }
    EXPECT_EQ(Mk({"verify", (dir / "good.exe").string()}).exitCode, 0);
}

// Swaps two neighbouring bytes that differ, from `from` on: the byte sum stays the same.
void SwapBytes(std::string& p, std::size_t from) {
    // The payload check rests on the byte sum and does not notice such a swap, so only a digest
    // can. The search needs a differing pair somewhere after its start; at position 0 of these
    // launchers it is the M and the Z.
    while (p[from] == p[from + 1]) {
        ++from;
    }
    std::swap(p[from], p[from + 1]);
}

TEST_F(MkpackageTest, DigestTableIsTheLastEntryAndMovesNoPayload) {
    ASSERT_EQ(Build(kSamples / "manifest.toml", dir / "plain.exe", {"--no-digests"}).exitCode, 0);
    ASSERT_EQ(Build(kSamples / "manifest.toml", dir / "digests.exe").exitCode, 0);
    const std::string plain = ReadBytes(dir / "plain.exe");
    const std::string digests = ReadBytes(dir / "digests.exe");
    ASSERT_EQ(Get32(digests, PackageAt()), 224u); // one entry more
    for (std::size_t i = 0; i < 8; ++i) {
        // An entry holds no position, so it can stay the same byte for byte although its payload
        // now starts 24 bytes later.
        PackageEntry a = Entry(plain, i), b = Entry(digests, i);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << i;
    }
    const PackageEntry d = Entry(digests, 8);
    EXPECT_EQ(d.typeCode, 27u);
    EXPECT_EQ(d.stage, 0u);
    EXPECT_EQ(d.order, 0u);
    // The payloads lie as before, 24 bytes further on; the digest table follows them.
    EXPECT_EQ(digests.compare(PackageAt() + 224, plain.size() - PackageAt() - 200, plain,
                              PackageAt() + 200, std::string::npos),
              0);
    // The package grows by the new entry in the table and by that entry's payload, and by nothing
    // else.
    EXPECT_EQ(digests.size(), plain.size() + 24 + d.payloadLength);
    EXPECT_EQ(digests.compare(digests.size() - d.payloadLength, 8, "SETUPDGT"), 0);
    auto list = Mk({"list", (dir / "digests.exe").string()});
    // Eight entries and the launcher have a digest each. The table does not list itself, so the
    // nine are not the nine entries.
    EXPECT_NE(list.out.find("digest table in entry 8: version 1, 9 SHA-256 digests"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("not signed"), std::string::npos) << list.out;
}

TEST_F(MkpackageTest, VerifyChecksEveryDigestAndTheSignature) {
    WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 1000\n"
                                      "[[entry]]\ntype = 21\nstage = 0\norder = 1\nsize = 2000\n"
                                      "[[entry]]\ntype = 10\nstage = 9\norder = 0\nsize = 54\n");
    ASSERT_EQ(Mk({"keygen", "--output", (dir / "release").string()}).exitCode, 0);
    ASSERT_EQ(Mk({"keygen", "--output", (dir / "other").string()}).exitCode, 0);
    EXPECT_EQ(fs::status(dir / "release.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // keygen never replaces a key.
    EXPECT_NE(Mk({"keygen", "--output", (dir / "release").string()}).exitCode, 0);
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "plain.exe", {"--no-digests"}).exitCode, 0);
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "unsigned.exe").exitCode, 0);
    ASSERT_EQ(
        Build(dir / "manifest.toml", dir / "signed.exe", {"--sign", (dir / "release.key").string()})
            .exitCode,
        0);
    const std::string release = (dir / "release.pub").string();
    const std::string other = (dir / "other.pub").string();
    const std::size_t payloads = PackageAt() + 8 + 4 * 24; // with the digest entry
    const std::size_t plainPayloads = PackageAt() + 8 + 3 * 24;

    struct Case {
        const char* name;
        const char* file;
        std::function<void(std::string&)> damage; // null: as built
        std::string key;                          // empty: no --key
        const char* fault;                        // null: verify passes
    } cases[] = {
        {"unsigned, as built", "unsigned.exe", nullptr, "", nullptr},
        {"signed, no key given", "signed.exe", nullptr, "", nullptr},
        {"signed, its key", "signed.exe", nullptr, release, nullptr},
        {"swap in entry 0", "unsigned.exe", [&](std::string& p) { SwapBytes(p, payloads + 10); },
         "", "entry 0: payload digest"},
        {"swap in entry 1", "unsigned.exe",
         [&](std::string& p) { SwapBytes(p, payloads + 1000 + 10); }, "",
         "entry 1: payload digest"},
        {"swap in entry 2", "signed.exe",
         [&](std::string& p) { SwapBytes(p, payloads + 3000 + 10); }, release,
         "entry 2: payload digest"},
        {"swap in the launcher", "unsigned.exe", [&](std::string& p) { SwapBytes(p, 0); }, "",
         "the launcher's bytes"},
        {"swap without digest table", "plain.exe",
         [&](std::string& p) { SwapBytes(p, plainPayloads + 1000 + 10); }, "", nullptr},
        {"order changed", "unsigned.exe",
         [&](std::string& p) {
             Put32(p, PackageAt() + 8 + 24 + 8, 7);
             FixTableCheck(p, PackageAt());
         },
         "", "record 2 does not name"},
        {"signed, another key", "signed.exe", nullptr, other, "signed with key id"},
        {"unsigned, a key given", "unsigned.exe", nullptr, release, "not signed"},
        {"no digest table, a key given", "plain.exe", nullptr, release, "not signed"},
        {"digest magic bytes swapped", "unsigned.exe",
         [&](std::string& p) { std::swap(p[payloads + 3054 + 6], p[payloads + 3054 + 7]); }, "",
         "not its magic"},
        {"signature bytes swapped", "signed.exe",
         [&](std::string& p) { SwapBytes(p, p.size() - 20); }, release, "signature does not hold"},
        {"a signature byte changed", "signed.exe", [&](std::string& p) { p.back() ^= 0x01; },
         release, "entry 3: payload check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = ReadBytes(dir / c.file);
        if (c.damage) {
            c.damage(bytes);
        }
        WriteBytes(dir / "case.exe", bytes);
        std::vector<std::string> args = {"verify", (dir / "case.exe").string()};
        if (!c.key.empty()) {
            args.insert(args.end(), {"--key", c.key});
        }
        auto r = Mk(args);
        if (c.fault == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
        }
    }
    // The same judgement of the signature for scripts.
    const std::string signedFile = (dir / "signed.exe").string();
    for (const auto& [key, state] : {std::pair<std::string, const char*>{"", "not checked"},
                                     {release, "holds"},
                                     {other, "does not hold"}}) {
        std::vector<std::string> args = {"verify", "--json", signedFile};
        if (!key.empty()) {
            args.insert(args.end(), {"--key", key});
        }
        auto r = Mk(args);
        const auto object = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_EQ(object["signature"], state) << r.out;
        EXPECT_EQ(object["ok"], r.exitCode == 0) << r.out;
    }
}

// The whole file's SHA-256 as sha256sum gives it.
std::string Sha256Sum(const fs::path& file) {
    // sha256sum prints 64 hexadecimal digits followed by the file name. It gives a value to
    // compare with that does not come from mkpackage itself.
    auto r = RunHost({"/usr/bin/sha256sum", file.string()});
    return r.out.substr(0, 64);
}

const std::string kThreeEntries = "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 1000\n"
                                  "[[entry]]\ntype = 21\nstage = 0\norder = 1\nsize = 2000\n"
                                  "[[entry]]\ntype = 10\nstage = 9\norder = 0\nsize = 54\n";

TEST_F(MkpackageTest, ListMarksEntriesThatRunPastTheEndAndFails) {
    WriteBytes(dir / "manifest.toml", kThreeEntries);
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "good.exe", {"--no-digests"}).exitCode, 0);
    const std::string good = ReadBytes(dir / "good.exe");
    const std::size_t at = PackageAt();
    const std::size_t payloads = at + 8 + 3 * 24;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        // Positions follow from the lengths before them, so one cut or one wrong length can put
        // the later entries past the end as well.
        std::vector<std::size_t> marked; // the entries marked as past the end
        const char* message;             // on stderr; null: list passes
    } cases[] = {
        {"as built", [](std::string&) {}, {}, nullptr},
        {"cut inside the last payload",
         [](std::string& p) { p.pop_back(); },
         {2},
         "entry 2 runs past the end of the file"},
        {"cut inside entry 1",
         [&](std::string& p) { p.resize(payloads + 1500); },
         {1, 2},
         "entries 1, 2 run past the end of the file"},
        {"length past the end",
         [&](std::string& p) {
             // Gives entry 0 a length of almost 2 GiB. Its own end and the start of the two
             // entries behind it then lie beyond the file, so all three are marked.
             Put32(p, at + 8, 0x7FFF0000u);
             FixTableCheck(p, at);
         },
         {0, 1, 2},
         "entries 0, 1, 2 run past"},
        {"cut inside the table",
         [&](std::string& p) { p.resize(at + 40); },
         {},
         "reaches past the end of the file"},
        {"cut inside the header",
         [&](std::string& p) { p.resize(at + 5); },
         {},
         "fewer than 8 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.damage(bytes);
        WriteBytes(dir / "case.exe", bytes);
        auto r = Mk({"list", (dir / "case.exe").string()});
        // Both forms of the listing are run on the same file and have to mark the same entries and
        // give the same exit status.
        auto json = Mk({"list", "--json", (dir / "case.exe").string()});
        const auto object = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_TRUE(object.is_object()) << json.out;
        EXPECT_EQ(object["ok"], c.message == nullptr);
        if (c.message == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(json.exitCode, 0) << json.err;
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(json.exitCode, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        std::vector<std::size_t> marked, markedJson;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("PAST THE END") != std::string::npos) {
                // stoul reads the entry number at the start of the line and ignores the rest.
                marked.push_back(std::stoul(line));
            }
        }
        for (const auto& e : object["entries"]) {
            if (e["past_end"]) {
                markedJson.push_back(e["entry"]);
            }
        }
        EXPECT_EQ(marked, c.marked) << r.out;
        // The rows are compared for the failing cases too: list still shows the table when an
        // entry runs past the end, and only its exit status and message tell of the fault.
        EXPECT_EQ(markedJson, c.marked) << json.out;
    }
}

TEST_F(MkpackageTest, ExtractWritesOneEntrysPayload) {
    // The payload is one letter up to its last three bytes, so a swap that starts at 4990 walks on
    // to 4999 and 5000, where a meets e. That is the first place where swapping changes anything.
    WriteBytes(dir / "in/a.bin", std::string(5000, 'a') + "end");
    WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 3000\n"
                                      "[[entry]]\ntype = 21\nstage = 0\norder = 1\n"
                                      "file = \"in/a.bin\"\n");
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "Setup.exe").exitCode, 0);
    const std::string package = ReadBytes(dir / "Setup.exe");
    const std::string setup = (dir / "Setup.exe").string();
    const fs::path out = dir / "out.bin";

    // Into a new file and over an older one; its mode follows the umask.
    const mode_t old = ::umask(027);
    // The program inherits the umask 027 set just before, under which the new file gets mode 0640.
    // The old umask comes back right after the run, so the files written later are not affected.
    auto r = Mk({"extract", setup, "1", "-o", out.string()});
    ::umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadBytes(out), ReadBytes(dir / "in/a.bin"));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The older file has 5003 bytes and this payload 3000. Bytes left over from the older one
    // would show in the comparison.
    ASSERT_EQ(Mk({"extract", setup, "0", "--output=" + out.string()}).exitCode, 0);
    EXPECT_EQ(ReadBytes(out), Payload(package, 0));
    // To stdout, and the digest table as it is.
    r = Mk({"extract", setup, "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Without an output option the payload goes to stdout, with no other text mixed in.
    EXPECT_TRUE(r.out == Payload(package, 0));
    r = Mk({"extract", setup, "2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 8), "SETUPDGT");

    // A payload that fails its check or its digest is not written; an older file stays.
    const std::size_t second = PackageAt() + 8 + 3 * 24 + 3000;
    // The changed byte alters the byte sum and fails the payload check. The swap keeps the sum and
    // is found by the digest alone, and the cut leaves too few bytes to check at all.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* fault;
    } cases[] = {
        {"a byte changed", [&](std::string& p) { p[second + 100] ^= 1; }, "entry 1: payload check"},
        {"two bytes swapped", [&](std::string& p) { SwapBytes(p, second + 4990); },
         "entry 1: payload digest does not match"},
        {"cut short", [&](std::string& p) { p.resize(second + 10); }, "runs past the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = package;
        c.damage(bytes);
        WriteBytes(dir / "case.exe", bytes);
        // Put back before each case, so an output overwritten by one case cannot hide or cause a
        // failure in the next.
        WriteBytes(out, "older");
        r = Mk({"extract", (dir / "case.exe").string(), "1", "-o", out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(out), "older");
    }
    // Looks for names in which something follows .bin, as in a temporary file named after the
    // output. The finished out.bin does not match.
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".bin."), std::string::npos)
            << "left behind: " << e.path();
    }
    // A missing parent folder is not created. The message has to name the output path and not the
    // package.
    r = Mk({"extract", setup, "1", "-o", (dir / "no/such/folder/x.bin").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no/such/folder/x.bin: cannot create"), std::string::npos) << r.err;
}

TEST_F(MkpackageTest, ListContentsJsonAndTheWholeFilesDigest) {
    const fs::path out = dir / "Setup.exe";
    auto build = Build(kSamples / "manifest.toml", out);
    ASSERT_EQ(build.exitCode, 0) << build.err;
    const std::string sha256 = Sha256Sum(out);
    // If sha256sum could not run, the string would be shorter. An empty one would then be found in
    // almost any output.
    ASSERT_EQ(sha256.size(), 64u);
    EXPECT_NE(build.out.find(out.string() + ": SHA-256 " + sha256 + "\n"), std::string::npos)
        << build.out;

    auto list = Mk({"list", "--contents", out.string()});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The version text is shown indented and without its carriage returns, while the JSON form
    // below keeps it unchanged.
    for (const char* shown :
         {"      packed folder, 2 files\n", "  \\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe\n",
          "      version text:\n        SetupMain=3.55\n        Bootloader=2-0.01_02\n"
          "        OS=2-1.02EN_07\n"}) {
        EXPECT_NE(list.out.find(shown), std::string::npos) << shown << list.out;
    }
    // Without --contents the table alone.
    EXPECT_EQ(Mk({"list", out.string()}).out.find("packed folder"), std::string::npos);

    auto json = Mk({"list", "--json", "--contents", out.string()});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto listed = nlohmann::json::parse(json.out);
    EXPECT_EQ(listed["sha256"], sha256);
    EXPECT_EQ(listed["size"], fs::file_size(out));
    EXPECT_EQ(listed["ok"], true);
    EXPECT_EQ(listed["table_check_matches"], true);
    ASSERT_EQ(listed["entries"].size(), 9u);
    EXPECT_EQ(listed["entries"][0]["item"], "UnpackerToolItem");
    EXPECT_FALSE(listed["entries"][0].contains("files")); // a program, not a packed folder
    const auto& files = listed["entries"][6]["files"];
    ASSERT_EQ(files.size(), 2u);
    // The files are listed in the order in which they are packed. Sorted by path the .exe would
    // come before the .toml and have index 0.
    EXPECT_EQ(files[1]["path"], "\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe");
    EXPECT_EQ(files[1]["size"], fs::file_size(BinDir() / "sampleprog"));
    EXPECT_EQ(listed["entries"][7]["version_text"], kVersionText);
    EXPECT_EQ(listed["digest_table"]["entry"], 8);
    EXPECT_EQ(listed["digest_table"]["signed"], false);

    auto verify = Mk({"verify", out.string()});
    ASSERT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find("SHA-256 " + sha256), std::string::npos) << verify.out;
    auto verified = Mk({"verify", "--json", out.string()});
    ASSERT_EQ(verified.exitCode, 0) << verified.err;
    const auto v = nlohmann::json::parse(verified.out);
    EXPECT_EQ(v["ok"], true);
    EXPECT_TRUE(v["fault"].is_null());
    EXPECT_EQ(v["sha256"], sha256);
    // The two nines count different things: the entries include the digest table, the digests
    // include the launcher instead.
    EXPECT_EQ(v["entries"], 9);
    EXPECT_EQ(v["digests"], 9);
    // Reported for a package that carries no signature. A signed one without a key gives "not
    // checked".
    EXPECT_EQ(v["signature"], "none");

    // A damaged launcher part: the digest table names it, and the file's digest differs.
    std::string bytes = ReadBytes(out);
    // Swaps the M and the Z. The launcher lies outside the table and the payloads, so neither of
    // their checks covers this damage.
    SwapBytes(bytes, 0);
    WriteBytes(dir / "damaged.exe", bytes);
    verified = Mk({"verify", "--json", (dir / "damaged.exe").string()});
    EXPECT_EQ(verified.exitCode, 1);
    const auto d = nlohmann::json::parse(verified.out);
    EXPECT_EQ(d["ok"], false);
    EXPECT_NE(d["fault"].get<std::string>().find("the launcher's bytes"), std::string::npos)
        << verified.out;
    EXPECT_NE(d["sha256"], sha256);
    verify = Mk({"verify", (dir / "damaged.exe").string()});
    EXPECT_EQ(verify.exitCode, 1);
    // When verify fails, the digest of the file as it is now goes to stderr beside the fault, so
    // the damaged file can still be identified.
    EXPECT_NE(verify.err.find("SHA-256 " + Sha256Sum(dir / "damaged.exe")), std::string::npos)
        << verify.err;
    // Not a package at all: the object says so too.
    verified = Mk({"verify", "--json", (kSamples / "version.txt").string()});
    EXPECT_EQ(verified.exitCode, 1);
    EXPECT_NE(nlohmann::json::parse(verified.out)["fault"].get<std::string>().find("no package"),
              std::string::npos);
}

TEST_F(MkpackageTest, ManifestFaultsNameTheEntryAndItsLine) {
    const std::string entries = "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 10\n"  // 1
                                "[[entry]]\ntype = 21\nstage = 0\norder = 1\nsize = 10\n" // 6
                                "[[entry]]\ntype = 50\nstage = 2\norder = 0\nsize = 10\n" // 11
                                "\n"
                                "[[entry]]\n" // line 17
                                "type = 50\nstage = 2\norder = 1\n";
    const std::string manifest = (dir / "manifest.toml").string();
    struct Case {
        const char* name;
        std::string text;
        // A warning leaves the exit status at 0 and the package is built. Only a fault that
        // prevents the build gives 1.
        int exitCode;
        std::string message;
    } cases[] = {
        {"missing payload", entries + "file = \"nonexistent.bin\"\n", 1,
         "mkpackage: " + manifest +
             ":17: entry 3 (type 50, stage 2, order 1): payload 'nonexistent.bin': no such file"},
        {"payload is a folder", entries + "file = \"in\"\n", 1,
         ":17: entry 3 (type 50, stage 2, order 1): payload 'in': not a regular file"},
        {"missing folder", entries + "folder = \"gone\"\n", 1,
         ":17: entry 3 (type 50, stage 2, order 1): folder 'gone': no such folder"},
        {"missing file of a packed folder", entries + "files = { '\\x.exe' = \"none.exe\" }\n", 1,
         ":17: entry 3 (type 50, stage 2, order 1): files: '\\x.exe' = '" +
             (dir / "none.exe").string() + "': no such file"},
        {"stage above 9",
         entries + "size = 1\n[[entry]]\ntype = 50\nstage = 12\norder = 0\n"
                   "size = 1\n",
         0,
         "mkpackage: warning: " + manifest +
             ":22: entry 4 (type 50, stage 12, order 0): stage 12 is above 9"},
        {"the same stage and order twice",
         entries + "size = 1\n[[entry]]\ntype = 51\nstage = 2\norder = 0\nsize = 1\n", 0,
         ":22: entry 4 (type 51, stage 2, order 0): the same stage and order as entry 2 (line "
         "11)"},
    };
    // Makes the payload 'in' an existing folder, so that case is refused for its kind and not
    // because it is missing.
    fs::create_directories(dir / "in");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "manifest.toml", c.text);
        auto r = Build(dir / "manifest.toml", dir / "out.exe");
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // One line end means one message: a fault must not bring further messages after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Entries that make no item may share a stage and order without a warning.
    WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 34\nstage = 0\norder = 0\nsize = 1\n"
                                      "[[entry]]\ntype = 34\nstage = 0\norder = 0\nsize = 1\n");
    auto r = Build(dir / "manifest.toml", dir / "out.exe");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(MkpackageTest, StripPacksStrippedCopiesOfThePrograms) {
    // The bytes begin like an ELF file but have a blank where the F belongs, so stripping has to
    // leave them alone. The literal is split because the E would otherwise be read as a further
    // digit of the hexadecimal escape.
    WriteBytes(dir / "in/a.bin", "\x7f"
                                 "EL not a program");
    WriteBytes(dir / "manifest.toml", "[[entry]]\ntype = 1\nstage = 0\norder = 0\n"
                                      "file = \"@sampleprog\"\n"
                                      "[[entry]]\ntype = 21\nstage = 0\norder = 1\n"
                                      "file = \"in/a.bin\"\n"
                                      "[[entry]]\ntype = 50\nstage = 2\norder = 0\n"
                                      "files = { '\\App\\x.exe' = \"@sampleprog\" }\n");
    const fs::path program = BinDir() / "sampleprog";
    const auto programSize = fs::file_size(program);
    const mode_t old = ::umask(022);
    // Stripping the launcher needs a real program, so this test builds on the real launcher and
    // not on bare.exe.
    auto r = Build(dir / "manifest.toml", dir / "stripped.exe", {"--strip"}, BinDir() / "launcher");
    ::umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The umask 022 lets a mode of 0755 through. The package is itself a program and has to be
    // executable.
    EXPECT_EQ(fs::status(dir / "stripped.exe").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(Build(dir / "manifest.toml", dir / "plain.exe", {}, BinDir() / "launcher").exitCode,
              0);
    EXPECT_EQ(fs::file_size(program), programSize); // the input is left as it was
    EXPECT_LT(fs::file_size(dir / "stripped.exe"), fs::file_size(dir / "plain.exe"));

    // The launcher's part and the program are smaller, the file that is no program the same.
    auto listed = nlohmann::json::parse(
        Mk({"list", "--json", "--contents", (dir / "stripped.exe").string()}).out);
    // The marker stands directly behind the launcher, so its position is the size of the
    // launcher's part.
    EXPECT_LT(listed["marker_at"].get<std::uint64_t>(), fs::file_size(BinDir() / "launcher"));
    auto payload = Mk({"extract", (dir / "stripped.exe").string(), "0"}).out;
    EXPECT_LT(payload.size(), programSize);
    EXPECT_EQ(payload.substr(0, 4), "\x7f"
                                    "ELF");
    EXPECT_EQ(payload.find(".debug_info"), std::string::npos);
    EXPECT_EQ(Mk({"extract", (dir / "stripped.exe").string(), "1"}).out,
              ReadBytes(dir / "in/a.bin"));
    // A program inside a packed folder is stripped before it is packed, just like one that is an
    // entry's whole payload.
    EXPECT_LT(listed["entries"][2]["files"][0]["size"].get<std::uint64_t>(), programSize);
    EXPECT_EQ(Mk({"verify", (dir / "stripped.exe").string()}).exitCode, 0);

    // The stripped program still runs.
    Instrument box;
    WriteBytes(box.Host("Windows/x.exe"), payload);
    fs::permissions(box.Host("Windows/x.exe"), fs::perms::owner_all, fs::perm_options::add);
    // The sample program takes its exit status from the settings file beside it. Getting the 7
    // back shows that the stripped copy started and read the file, which a plain 0 would not show.
    WriteBytes(box.Host("Windows/x.toml"), "exit = 7\n");
    EXPECT_EQ(box.Run("\\Windows\\x.exe").exitCode, 7);
}

} // namespace

namespace {

// What check reports of a manifest, and what build and check warn of: a packed folder without
// the folder unpacker's entry, an image without the firmware writer's.
TEST_F(MkpackageTest, CheckReadsAManifestAsBuildDoesAndNamesItsFaults) {
    const std::string manifest = (dir / "manifest.toml").string();
    const std::string unpacker = "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 10\n"; // 1-5
    const std::string writer = "[[entry]]\ntype = 22\nstage = 0\norder = 1\nsize = 10\n";  // 6-10
    const std::string image = "[[entry]]\ntype = 9\nstage = 0\norder = 2\nsize = 10\n";
    const std::string packedHead = "[[entry]]\ntype = 50\nstage = 2\norder = 0\n";
    const std::string packed = packedHead + "size = 10\n";
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no manifest at all
        int exitCode;
        std::string message; // on stderr, one line; empty: nothing
    } cases[] = {
        {"a complete package", unpacker + writer + image + packed, 0, ""},
        {"a packed folder without the unpacker", packed, 0,
         "mkpackage: warning: " + manifest +
             ":1: entry 0 (type 50, stage 2, order 0): a packed folder, but no entry of type 1 "
             "brings the folder unpacker \\Windows\\packfolder.exe"},
        {"an image without the firmware writer", unpacker + image, 0,
         "mkpackage: warning: " + manifest +
             ":6: entry 1 (type 9, stage 0, order 2): an image, but no entry of type 22 brings "
             "the firmware writer GIO2:"},
        {"no manifest", std::nullopt, 1, "mkpackage: " + manifest + ": no such file"},
        {"an unknown key at the top", "terminater = true\n" + unpacker, 1,
         "mkpackage: " + manifest + ":1: unknown key \"terminater\""},
        {"an unknown key of an entry", unpacker + "oder = 3\n", 1,
         "mkpackage: " + manifest + ":6: entry 0: unknown key \"oder\""},
        {"an unknown key of an os_image",
         unpacker + "[[os_image]]\ntype = 5\nstage = 0\norder = 9\nimage = \"nk.bin\"\n"
                    "drive = \"x\"\n",
         1, "mkpackage: " + manifest + ":11: os_image 0: unknown key \"drive\""},
        {"a payload that cannot be read", unpacker + packedHead + "file = \"none.bin\"\n", 1,
         "mkpackage: " + manifest +
             ":6: entry 1 (type 50, stage 2, order 0): payload 'none.bin': no such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(manifest);
        if (c.text) {
            WriteBytes(manifest, *c.text);
        }
        auto check = Mk({"check", manifest, "--bin", BinDir().string()});
        auto build = Build(manifest, dir / "out.exe", {"--no-digests"});
        for (const auto* r : {&check, &build}) {
            EXPECT_EQ(r->exitCode, c.exitCode) << r->err;
            EXPECT_EQ(r->err, c.message.empty() ? "" : c.message + "\n");
        }
        EXPECT_EQ(check.err.find(":0:"), std::string::npos) << check.err;
        if (c.exitCode == 0) {
            std::size_t entries = 0;
            for (std::size_t at = 0; (at = c.text->find("[[entry]]", at)) != std::string::npos;
                 ++at) {
                ++entries;
            }
            EXPECT_EQ(check.out, manifest + ": " + std::to_string(entries) + " entries\n");
        }
        fs::remove(dir / "out.exe");
    }
    ExpectOnlyInputs(); // check writes nothing
}

// A file that holds no package is a JSON object with its fault for list --json, as for
// verify --json.
TEST_F(MkpackageTest, ListJsonOfAFileThatIsNoPackageIsAJsonFault) {
    WriteBytes(dir / "empty.bin", "");
    WriteBytes(dir / "text.txt", "no package here\n");
    for (const char* name : {"empty.bin", "text.txt", "missing.exe"}) {
        SCOPED_TRACE(name);
        const std::string file = (dir / name).string();
        for (const char* command : {"list", "verify"}) {
            auto r = Mk({command, "--json", file});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << command << ": " << r.out;
            EXPECT_EQ(parsed["file"], file);
            EXPECT_EQ(parsed["ok"], false);
            ASSERT_TRUE(parsed["fault"].is_string());
            EXPECT_EQ(r.err, "mkpackage: " + parsed["fault"].get<std::string>() + "\n");
        }
    }
}

// The README's reference of the type codes is what "mkpackage types" prints from the table
// the launcher's factory expands.
TEST(MkpackageTypesTest, TheReadmeShowsTheTypeCodeTableThatMkpackagePrints) {
    auto types = RunHost({(BinDir() / "mkpackage").string(), "types"});
    ASSERT_EQ(types.exitCode, 0) << types.err;
    std::ifstream readme(fs::path(SETUP_SOURCE_DIR) / "README.md");
    std::string line;
    while (std::getline(readme, line) && line != "<!-- mkpackage types -->") {
    }
    ASSERT_TRUE(readme) << "README.md has no line <!-- mkpackage types -->";
    std::string shown;
    while (std::getline(readme, line) && line != "<!-- end of mkpackage types -->") {
        if (line.rfind("    ", 0) == 0) {
            shown += line.substr(4) + "\n";
        }
    }
    EXPECT_EQ(shown, types.out);
    EXPECT_NE(types.out.find("\n  22  GioDriverItem "), std::string::npos) << types.out;
}

} // namespace
