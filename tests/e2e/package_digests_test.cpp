// The digest table on the simulated instrument: a byte swap in any payload of the sample
// package, which the byte sums miss, is refused before any item runs when the package carries
// its digest table; and an instrument with public keys in "\Windows\setupkeys" runs only
// packages signed with one of them.
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"
#include "wire/container.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::ReadBytes;
using testing_support::RunHost;
using testing_support::RunResult;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

namespace {

const fs::path kManifest = fs::path(SETUP_SOURCE_DIR) / "samples/package/manifest.toml";
const std::string kBroken = "ERROR: Setup File is broken(2)\r\n";

RunResult Mk(std::vector<std::string> args) {
    args.insert(args.begin(), (BinDir() / "mkpackage").string());
    return RunHost(args);
}

// Builds the sample package with the launcher (the real one unless given) and the given options
// into work / name.
bool BuildSample(const fs::path& work, const std::string& name,
                 const std::vector<std::string>& options,
                 const fs::path& launcher = BinDir() / "launcher") {
    std::vector<std::string> args = {"build",
                                     "--launcher",
                                     launcher.string(),
                                     "--bin",
                                     BinDir().string(),
                                     "--manifest",
                                     kManifest.string(),
                                     "--output",
                                     (work / name).string()};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = Mk(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode == 0;
}

// File offset of the payload of table entry i.
std::size_t PayloadOffset(const std::string& file, std::size_t entry) {
    const std::string marker(kPackageMarker, kPackageMarkerLength);
    const std::size_t at = file.find(marker, file.find(marker) + 1) + kPackageMarkerLength;
    std::uint32_t blockSize = 0;
    std::memcpy(&blockSize, file.data() + at, 4);
    std::size_t offset = at + blockSize;
    for (std::size_t i = 0; i < entry; ++i) {
        std::uint32_t length = 0;
        std::memcpy(&length, file.data() + at + 8 + 24 * i, 4);
        offset += length;
    }
    return offset;
}

// The launcher's two UTF-16 texts "\Windows\setupkeys" (the key folder and its pattern) turned
// into "\Windows\setupkeyz", in the bytes up to `end`: a launcher that finds no keys. Returns how
// many were changed.
int PatchKeyFolder(std::string& bytes, std::size_t end) {
    std::string wide;
    for (char c : std::string("\\Windows\\setupkeys")) {
        wide += c;
        wide += '\0';
    }
    int changed = 0;
    for (std::size_t at = bytes.find(wide); at != std::string::npos && at < end;
         at = bytes.find(wide, at + 1)) {
        bytes[at + wide.size() - 2] = 'z';
        ++changed;
    }
    return changed;
}

// The offset of the package marker that follows the launcher's bytes.
std::size_t LauncherEnd(const std::string& file) {
    const std::string marker(kPackageMarker, kPackageMarkerLength);
    return file.find(marker, file.find(marker) + 1);
}

// Swaps two neighbouring bytes that differ, from `from` on: the byte sum stays the same.
void SwapBytes(std::string& p, std::size_t from) {
    while (p[from] == p[from + 1]) {
        ++from;
    }
    std::swap(p[from], p[from + 1]);
}

class DigestPackages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The keys and the four packages are made once and shared by every test process.
        work =
            new fs::path(testing_support::SharedSampleFolder("digests-v2", [](const fs::path& dir) {
                // A launcher whose own check finds no keys, packed unsigned as anyone can.
                std::string launcher = ReadBytes(BinDir() / "launcher");
                if (PatchKeyFolder(launcher, launcher.size()) != 2) {
                    return false;
                }
                WriteBytes(dir / "keyz-launcher", launcher);
                fs::permissions(dir / "keyz-launcher", fs::perms::owner_all, fs::perm_options::add);
                return BuildSample(dir, "keyz.exe", {}, dir / "keyz-launcher") &&
                       Mk({"keygen", "--output", (dir / "release").string()}).exitCode == 0 &&
                       Mk({"keygen", "--output", (dir / "other").string()}).exitCode == 0 &&
                       BuildSample(dir, "digests.exe", {}) &&
                       BuildSample(dir, "plain.exe", {"--no-digests"}) &&
                       BuildSample(dir, "signed.exe", {"--sign", (dir / "release.key").string()}) &&
                       BuildSample(dir, "other.exe", {"--sign", (dir / "other.key").string()});
            }));
        ASSERT_FALSE(work->empty()) << "the shared packages could not be built";
    }
    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }

    // Runs the (possibly damaged) package from the internal disk at the stage (9 unless
    // given), without restart.
    RunResult RunPackage(const std::string& bytes, const std::string& stage = "/L9") {
        WriteBytes(box.Host("ROMDisk/Setup.exe"), bytes);
        RunResult r = box.Run("\\ROMDisk\\Setup.exe", {stage, "/NR"});
        EXPECT_EQ(r.err.find("[killed after time-out]"), std::string::npos) << r.err;
        return r;
    }
    std::vector<std::string> Log() const {
        std::vector<std::string> texts;
        for (auto& e : box.Entries("log")) {
            texts.push_back(e["text"]);
        }
        return texts;
    }
    // True when nothing but the launcher was started and no item installed the unpacker.
    bool NoItemRan() const {
        return box.Entries("program_start").size() == 1 &&
               !fs::exists(box.Host("Windows/packfolder.exe"));
    }

    static fs::path* work;
    Instrument box;
};

fs::path* DigestPackages::work = nullptr;

struct SwapCase {
    const char* name;
    std::size_t entry; // the payload damaged
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class PayloadSwapTest : public DigestPackages, public ::testing::WithParamInterface<SwapCase> {};

// Every payload kind of the sample package: the unpacker executable, the packed folders of
// stages 0, 1 and 2 (those of stages 1 and 2 get no item at stage 9) and the version text.
INSTANTIATE_TEST_SUITE_P(
    SamplePayloads, PayloadSwapTest,
    ::testing::Values(SwapCase{"UnpackerExecutable", 0}, SwapCase{"StageZeroFolder", 1},
                      SwapCase{"StageTwoFolder", 2}, SwapCase{"StageTwoChildFolder", 4},
                      SwapCase{"StageOneCheckFolder", 5}, SwapCase{"StageOneFolder", 6},
                      SwapCase{"VersionText", 7}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_P(PayloadSwapTest, IsRefusedBeforeAnyItemWithDigestsOnly) {
    const SwapCase& c = GetParam();
    std::string bytes = ReadBytes(*work / "digests.exe");
    SwapBytes(bytes, PayloadOffset(bytes, c.entry) + 20);
    RunPackage(bytes);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Checking the file format...", "End\r\n", kBroken}));
    EXPECT_TRUE(NoItemRan());
}

TEST_P(PayloadSwapTest, PassesTheSumsOfAPackageWithoutDigests) {
    const SwapCase& c = GetParam();
    std::string bytes = ReadBytes(*work / "plain.exe");
    SwapBytes(bytes, PayloadOffset(bytes, c.entry) + 20);
    RunPackage(bytes);
    const auto log = Log();
    EXPECT_EQ(std::find(log.begin(), log.end(), kBroken), log.end());
}

TEST_F(DigestPackages, SwapInTheLauncherBytesIsRefused) {
    std::string bytes = ReadBytes(*work / "digests.exe");
    // Near the image's end, in tables the program does not run on (section headers, names).
    const std::string marker(kPackageMarker, kPackageMarkerLength);
    SwapBytes(bytes, bytes.find(marker, bytes.find(marker) + 1) - 200);
    RunPackage(bytes);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Checking the file format...", "End\r\n", kBroken}));
    EXPECT_TRUE(NoItemRan());
}

TEST_F(DigestPackages, PackagesRunAsBeforeWithAndWithoutDigests) {
    for (const char* stage : {"/L9", "/L3"}) {
        for (const char* name : {"plain.exe", "digests.exe", "signed.exe"}) {
            SCOPED_TRACE(std::string(name) + " " + stage);
            Instrument fresh;
            WriteBytes(fresh.Host("ROMDisk/Setup.exe"), ReadBytes(*work / name));
            fresh.Run("\\ROMDisk\\Setup.exe", {stage, "/NR"});
            std::vector<std::string> texts;
            for (auto& e : fresh.Entries("log")) {
                texts.push_back(e["text"]);
            }
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.front(), "Checking the file format...");
            EXPECT_EQ(texts.back(), "SUCCESS\r\n");
        }
    }
}

// Damage to the digest table itself or to the file's end, each refused before any item runs.
struct DamageCase {
    const char* name;
    const char* file;
    const char* stage; // 3: the version text gets no item, so only the walk before items reads it
    void (*damage)(std::string&);
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

// Entry 8 is the digest table, entry 7 the version text, entry 0 the unpacker executable.
void ChangeMagicByte(std::string& p) {
    p[PayloadOffset(p, 8) + 7] ^= 0x01;
}
void SwapMagicBytes(std::string& p) {
    std::swap(p[PayloadOffset(p, 8) + 6], p[PayloadOffset(p, 8) + 7]); // "SETUPDTG"
}
void SwapUnpackerBytes(std::string& p) {
    SwapBytes(p, PayloadOffset(p, 0) + 20);
}

class DamagedDigestTableTest : public DigestPackages,
                               public ::testing::WithParamInterface<DamageCase> {};

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedDigestTableTest,
    ::testing::Values(DamageCase{"MagicByteChanged", "digests.exe", "/L9", ChangeMagicByte},
                      DamageCase{"MagicByteChangedAndUnpackerSwapped", "digests.exe", "/L9",
                                 [](std::string& p) {
                                     ChangeMagicByte(p);
                                     SwapUnpackerBytes(p);
                                 }},
                      DamageCase{"MagicBytesSwapped", "digests.exe", "/L9", SwapMagicBytes},
                      DamageCase{"MagicBytesSwappedAndUnpackerSwapped", "digests.exe", "/L9",
                                 [](std::string& p) {
                                     SwapMagicBytes(p);
                                     SwapUnpackerBytes(p);
                                 }},
                      DamageCase{"CutInsideTheVersionText", "digests.exe", "/L3",
                                 [](std::string& p) { p.resize(PayloadOffset(p, 7) + 20); }},
                      DamageCase{"CutAfterTheVersionText", "digests.exe", "/L3",
                                 [](std::string& p) { p.resize(PayloadOffset(p, 8)); }},
                      DamageCase{"CutInsideTheDigestTable", "digests.exe", "/L3",
                                 [](std::string& p) { p.resize(PayloadOffset(p, 8) + 100); }},
                      DamageCase{"CutInsideTheVersionTextWithoutDigests", "plain.exe", "/L3",
                                 [](std::string& p) { p.resize(PayloadOffset(p, 7) + 20); }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_P(DamagedDigestTableTest, IsRefusedBeforeAnyItem) {
    const DamageCase& c = GetParam();
    std::string bytes = ReadBytes(*work / c.file);
    c.damage(bytes);
    RunPackage(bytes, c.stage);
    EXPECT_EQ(Log(), (std::vector<std::string>{"Checking the file format...", "End\r\n", kBroken}));
    EXPECT_TRUE(NoItemRan());
}

struct KeyCase {
    const char* name;
    const char* file;
    void (*damage)(std::string&); // null: as built
    const char* result;           // the last log line
};

// The signature ends the file: a byte of it changed, or two swapped so that the digest
// entry's check value still holds and only the signature can tell.
void FlipSignatureByte(std::string& p) {
    p.back() ^= 0x01;
}
void SwapSignatureBytes(std::string& p) {
    SwapBytes(p, p.size() - 20);
}

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class DemandedSignatureTest : public DigestPackages,
                              public ::testing::WithParamInterface<KeyCase> {};

INSTANTIATE_TEST_SUITE_P(
    Packages, DemandedSignatureTest,
    ::testing::Values(
        KeyCase{"SignedWithTheKey", "signed.exe", nullptr, "SUCCESS\r\n"},
        KeyCase{"SignedWithAnotherKey", "other.exe", nullptr,
                "ERROR: Setup File is signed with an unknown key\r\n"},
        KeyCase{"Unsigned", "digests.exe", nullptr, "ERROR: Setup File is not signed\r\n"},
        KeyCase{"WithoutDigests", "plain.exe", nullptr, "ERROR: Setup File is not signed\r\n"},
        KeyCase{"SignatureBytesSwapped", "signed.exe", SwapSignatureBytes,
                "ERROR: Setup File signature is not valid\r\n"},
        KeyCase{"SignatureByteChanged", "signed.exe", FlipSignatureByte,
                "ERROR: Setup File is broken(2)\r\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// The launcher's own check, on an instrument that does not check the programs it starts.
TEST_P(DemandedSignatureTest, RunsOnlyWhatTheKeySigned) {
    const KeyCase& c = GetParam();
    box.Configure("[trust]\ncheck_programs = false\n");
    fs::create_directories(box.Host("Windows/setupkeys"));
    fs::copy_file(*work / "release.pub", box.Host("Windows/setupkeys/release.pub"));
    std::string bytes = ReadBytes(*work / c.file);
    if (c.damage != nullptr) {
        c.damage(bytes);
    }
    RunPackage(bytes);
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.result);
    if (std::string(c.result) != "SUCCESS\r\n") {
        EXPECT_EQ(log.size(), 3u); // "Checking...", "End", the one line
        EXPECT_TRUE(NoItemRan());
    }
}

} // namespace

namespace {

// The instrument's own check: with keys in "\Windows\setupkeys" it starts no program that
// carries a package unless the package is signed with one of them and is as signed, whatever
// the launcher inside would do.
struct RefusalCase {
    const char* name;
    const char* file;
    void (*damage)(std::string&); // null: as built
    const char* reason;           // part of the reason journalled and printed
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

void PatchLauncherKeyFolder(std::string& p) {
    PatchKeyFolder(p, LauncherEnd(p));
}

// Table entries 2 and 3 trade places, and their payloads with them: every entry still finds
// its own payload and check value, but no longer in the place its record was signed for.
void MoveSignedPayload(std::string& p) {
    const std::size_t table = LauncherEnd(p) + kPackageMarkerLength + 8;
    const std::size_t second = PayloadOffset(p, 2);
    const std::size_t third = PayloadOffset(p, 3);
    const std::size_t end = PayloadOffset(p, 4);
    const std::string a = p.substr(second, third - second);
    const std::string b = p.substr(third, end - third);
    p.replace(second, end - second, b + a);
    std::string entry = p.substr(table + 2 * 24, 24);
    p.replace(table + 2 * 24, 24, p.substr(table + 3 * 24, 24));
    p.replace(table + 3 * 24, 24, entry);
}

class InstrumentCheckTest : public DigestPackages,
                            public ::testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(
    Packages, InstrumentCheckTest,
    ::testing::Values(
        RefusalCase{"KeyFolderPatchedUnsigned", "keyz.exe", nullptr, "the package is not signed"},
        RefusalCase{"KeyFolderPatchedWithoutDigests", "plain.exe", PatchLauncherKeyFolder,
                    "it has no digest table"},
        RefusalCase{"KeyFolderPatchedInASignedPackage", "signed.exe", PatchLauncherKeyFolder,
                    "the launcher's bytes do not give their signed digest"},
        RefusalCase{"SignedWithAnotherKey", "other.exe", nullptr,
                    "signed with a key the instrument does not hold"},
        RefusalCase{"ByteSwappedInALaterStagesPayload", "signed.exe",
                    [](std::string& p) { SwapBytes(p, PayloadOffset(p, 6) + 20); },
                    "entry 6 does not give its signed digest"},
        RefusalCase{"ByteChangedInTheSignature", "signed.exe", SwapSignatureBytes,
                    "signature is not valid"},
        RefusalCase{"SignedPayloadMoved", "signed.exe", MoveSignedPayload,
                    "its digest table does not describe its table"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_P(InstrumentCheckTest, RefusesToStartWhatTheKeysDidNotSign) {
    const RefusalCase& c = GetParam();
    fs::create_directories(box.Host("Windows/setupkeys"));
    fs::copy_file(*work / "release.pub", box.Host("Windows/setupkeys/release.pub"));
    std::string bytes = ReadBytes(*work / c.file);
    if (c.damage != nullptr) {
        c.damage(bytes);
    }
    RunResult r = RunPackage(bytes);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("refused to start '\\ROMDisk\\Setup.exe'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    const auto refused = box.Entries("start_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["path"], "\\ROMDisk\\Setup.exe");
    EXPECT_NE(refused[0].value("reason", "").find(c.reason), std::string::npos) << refused[0];
    // The launcher never ran: nothing logged, nothing written.
    EXPECT_TRUE(box.Entries("program_start").empty());
    EXPECT_TRUE(Log().empty());
    EXPECT_FALSE(fs::exists(box.Host("Windows/packfolder.exe")));
}

TEST_F(DigestPackages, InstrumentWithKeysStartsTheSignedPackageAndProgramsWithoutOne) {
    fs::create_directories(box.Host("Windows/setupkeys"));
    fs::copy_file(*work / "release.pub", box.Host("Windows/setupkeys/release.pub"));
    RunPackage(ReadBytes(*work / "signed.exe"));
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log().back(), "SUCCESS\r\n");
    EXPECT_TRUE(box.Entries("start_refused").empty());
    // The unpacker the package installed started too, and so does the bare launcher, which
    // carries no package (and finds none).
    WriteBytes(box.Host("ROMDisk/Bare.exe"), ReadBytes(BinDir() / "launcher"));
    box.Run("\\ROMDisk\\Bare.exe", {"/L9", "/NR"});
    EXPECT_TRUE(box.Entries("start_refused").empty());
    std::vector<std::string> started;
    for (const auto& e : box.Entries("program_start")) {
        started.push_back(e["path"]);
    }
    EXPECT_EQ(started,
              (std::vector<std::string>{"\\ROMDisk\\Setup.exe", "\\Windows\\packfolder.exe",
                                        "\\ROMDisk\\Bare.exe"}));
}

} // namespace
