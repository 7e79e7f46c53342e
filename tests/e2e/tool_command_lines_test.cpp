// The command lines of the host programs as a person types them: --help gives the usage on
// stdout and exit 0, a command line a program does not take is named on one line of stderr
// with exit 2, and a failure of the work itself exits with 1.
#include "support/instrument_fixture.h"
#include "wire/container.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::RunHost;
using testing_support::RunResult;
namespace fs = std::filesystem;

namespace {

enum class Stream { Out, Err };

// One command line with its expected outcome. The exit code also selects the further checks in the
// test body, so a case gets the usage-error rules simply by expecting 2.
struct Case {
    const char* label;
    const char* program;
    // The cases are built when the tests are registered, before the suite's directory exists, so
    // paths can only be named by placeholders here and are filled in by Expand when the test runs.
    std::vector<std::string> args; // ROOT, PKG, DIR stand for the fixture's paths
    int exitCode;
    Stream stream;    // where the text appears
    // An empty text is found in any output, so such a case checks the exit code alone, as
    // InstrumentKindWithEquals does.
    std::string text; // a part of it
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// The directory is made once and shared by all cases that run in the process. A case must
// therefore leave the root and the update file as it found them: the summary cases, for example,
// count on a root that has no result yet, and InstrumentInitTwice on one that is already set up.
class ToolCommandLines : public testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        // The process id and a random number keep test processes that run at the same time out of
        // each other's directories.
        std::random_device random;
        dir_ = new fs::path(fs::temp_directory_path() / ("tool-lines-" + std::to_string(getpid()) +
                                                         "-" + std::to_string(random())));
        // This directory is never initialised as an instrument; InstrumentNotAnInstrument uses it
        // as a root that must be refused.
        fs::create_directories(*dir_ / "card");
        // An instrument root that never boots, and a small update file on a stand-in launcher.
        RunHost({(BinDir() / "instrument").string(), "--root", (*dir_ / "box").string(), "init"});
        // The marker is copied by its explicit length, so a zero byte inside it would not cut it
        // short. Each temporary stream closes at the end of its statement, which puts the file's
        // content in place before mkpackage reads it.
        std::ofstream(*dir_ / "bare.exe", std::ios::binary)
            << "MZ" << std::string(100, '\x90')
            << std::string(kPackageMarker, kPackageMarkerLength);
        // The manifest holds one entry, yet the finished package counts two:
        // MkpackageExtractBeyondTheTable expects "2 entries, 0 to 1". A second entry here would
        // change that text.
        std::ofstream(*dir_ / "manifest.toml")
            << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 100\n";
        RunHost({(BinDir() / "mkpackage").string(), "build", "--launcher",
                 (*dir_ / "bare.exe").string(), "--manifest", (*dir_ / "manifest.toml").string(),
                 "--output", (*dir_ / "Setup.exe").string()});
    }
    static void TearDownTestSuite() {
        // The files go first because the path is still needed to find them.
        fs::remove_all(*dir_);
        delete dir_;
    }
    // Fills in the placeholders wherever they stand in the word, so "--key=DIR/none.pub" becomes
    // "--key=" followed by the real directory and "/none.pub". The search respects case, which
    // leaves an option such as "--root" alone while "--root=ROOT" gets its path.
    static std::string Expand(std::string arg) {
        // Only the first element spells out its type. That fixes the element type of the list, and
        // the bare braces after it are converted to it.
        for (const auto& [name, path] : {std::pair<std::string, fs::path>{"ROOT", *dir_ / "box"},
                                         {"PKG", *dir_ / "Setup.exe"},
                                         {"DIR", *dir_}}) {
            // Only the first occurrence of each name is replaced, so a word can hold a given
            // placeholder once.
            if (std::size_t at = arg.find(name); at != std::string::npos) {
                arg.replace(at, name.size(), path.string());
            }
        }
        return arg;
    }
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so it may be
    // used only between the two.
    static fs::path* dir_;
};

fs::path* ToolCommandLines::dir_ = nullptr;

TEST_P(ToolCommandLines, ExitCodeAndMessage) {
    const Case& c = GetParam();
    // The program is started by its full path, while the messages are expected to begin with the
    // bare name.
    std::vector<std::string> argv = {(BinDir() / c.program).string()};
    for (const std::string& arg : c.args) {
        argv.push_back(Expand(arg));
    }
    RunResult r = RunHost(argv, {}, 20);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // The text must appear on the stream the case names; on a mismatch both streams are printed,
    // which shows a message that went to the wrong one.
    const std::string& shown = c.stream == Stream::Out ? r.out : r.err;
    EXPECT_NE(shown.find(c.text), std::string::npos) << "stdout: " << r.out << "stderr: " << r.err;
    // Searching backwards from position 0 can only match at the very start, so the first check is
    // a prefix test: "pclink: unknown option" passes, the same words after other text do not.
    if (c.exitCode == 2) {
        // A usage error: one line, named by the program, and nothing on stdout.
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    } else if (c.exitCode == 1 && c.stream == Stream::Err) {
        // For a failure of the work the program's name may stand anywhere in stderr, and the
        // number of lines is left open. Cases that exit with 1 but report on stdout, such as the
        // summaries, do not come here.
        EXPECT_NE(r.err.find(std::string(c.program) + ": "), std::string::npos) << r.err;
    } else if (c.stream == Stream::Out && c.text.rfind("usage:", 0) == 0) {
        // Only help output has to leave stderr empty; other successful cases, such as
        // MkpackageList, are not held to it.
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

// The text stops after the first few kinds. As it is compared as a part of the message, a kind
// added after "boot" in the list leaves this valid, while one placed before it does not.
const char kKinds[] = "unknown journal kind 'X'; the kinds are activate_device, beep, boot,";

INSTANTIATE_TEST_SUITE_P(
    Programs, ToolCommandLines,
    testing::Values(
        // mkpackage
        Case{"MkpackageHelp", "mkpackage", {"--help"}, 0, Stream::Out, "usage: mkpackage build"},
        Case{"MkpackageCommandHelp",
             "mkpackage",
             {"extract", "--help"},
             0,
             Stream::Out,
             "usage: mkpackage build"},
        Case{"MkpackageNoCommand", "mkpackage", {}, 2, Stream::Err, "mkpackage: needs a command"},
        Case{"MkpackageUnknownCommand",
             "mkpackage",
             {"frobnicate"},
             2,
             Stream::Err,
             "mkpackage: unknown command 'frobnicate'"},
        Case{"MkpackageUnknownOption",
             "mkpackage",
             {"--frobnicate"},
             2,
             Stream::Err,
             "mkpackage: unknown option '--frobnicate'"},
        Case{"MkpackageUnknownCommandOption",
             "mkpackage",
             {"list", "PKG", "--bogus"},
             2,
             Stream::Err,
             "unknown option '--bogus'"},
        Case{"MkpackageMissingOperand", "mkpackage", {"list"}, 2, Stream::Err, "list needs FILE"},
        Case{"MkpackageExtraOperand",
             "mkpackage",
             {"verify", "PKG", "more"},
             2,
             Stream::Err,
             "unexpected argument 'more'"},
        Case{"MkpackageOptionWithoutValue",
             "mkpackage",
             {"verify", "PKG", "--key"},
             2,
             Stream::Err,
             "--key needs a value"},
        Case{"MkpackageFlagWithValue",
             "mkpackage",
             {"list", "--json=yes", "PKG"},
             2,
             Stream::Err,
             "--json takes no value"},
        Case{"MkpackageOptionTwice",
             "mkpackage",
             {"build", "--launcher", "DIR/bare.exe", "--launcher", "DIR/bare.exe"},
             2,
             Stream::Err,
             "--launcher is given twice"},
        Case{"MkpackageBuildWithoutLauncher",
             "mkpackage",
             {"build", "--manifest", "DIR/manifest.toml", "--output", "DIR/out.exe"},
             2,
             Stream::Err,
             "build needs --launcher"},
        Case{"MkpackageEntryNotANumber",
             "mkpackage",
             {"extract", "PKG", "first", "-o", "DIR/x"},
             2,
             Stream::Err,
             "the entry N must be a whole number from 0 to 4294967295, not 'first'"},
        Case{"MkpackageOptionWithEquals",
             "mkpackage",
             {"verify", "--key=DIR/none.pub", "PKG"},
             1,
             Stream::Err,
             "none.pub"},
        Case{"MkpackageList", "mkpackage", {"list", "PKG"}, 0, Stream::Out, "UnpackerToolItem"},
        Case{"MkpackageListMissingFile",
             "mkpackage",
             {"list", "DIR/none.exe"},
             1,
             Stream::Err,
             "none.exe: No such file or directory"},
        Case{"MkpackageVerifyNoPackage",
             "mkpackage",
             {"verify", "DIR/manifest.toml"},
             1,
             Stream::Err,
             "no package"},
        Case{"MkpackageExtractBeyondTheTable",
             "mkpackage",
             {"extract", "PKG", "7", "-o", "DIR/x"},
             1,
             Stream::Err,
             "entry 7: the package has 2 entries, 0 to 1"},
        // packfolder-tool
        Case{"PackfolderHelp",
             "packfolder-tool",
             {"--help"},
             0,
             Stream::Out,
             "usage: packfolder-tool pack"},
        Case{"PackfolderNoCommand", "packfolder-tool", {}, 2, Stream::Err, "needs a command"},
        Case{"PackfolderUnknownCommand",
             "packfolder-tool",
             {"unpack", "x"},
             2,
             Stream::Err,
             "packfolder-tool: unknown command 'unpack'"},
        Case{"PackfolderUnknownOption",
             "packfolder-tool",
             {"pack", "--rot", "DIR"},
             2,
             Stream::Err,
             "unknown option '--rot'"},
        Case{"PackfolderNotAnItem",
             "packfolder-tool",
             {"pack", "--output", "DIR/x.pdz", "a.txt"},
             2,
             Stream::Err,
             "'a.txt' is not HOSTFILE=CEPATH"},
        Case{"PackfolderListMissingFile",
             "packfolder-tool",
             {"list", "DIR/none.pdz"},
             1,
             Stream::Err,
             "none.pdz: No such file or directory"},
        // instrument
        Case{"InstrumentHelp",
             "instrument",
             {"--help"},
             0,
             Stream::Out,
             "usage: instrument --root DIR init"},
        Case{"InstrumentCommandHelp",
             "instrument",
             {"--root", "ROOT", "summary", "--help"},
             0,
             Stream::Out,
             "usage: instrument --root DIR init"},
        Case{"InstrumentUnknownCommand",
             "instrument",
             {"--root", "ROOT", "frobnicate"},
             2,
             Stream::Err,
             "instrument: unknown command 'frobnicate'"},
        Case{"InstrumentUnknownOption",
             "instrument",
             {"--rot", "ROOT", "summary"},
             2,
             Stream::Err,
             "unknown option '--rot'"},
        Case{"InstrumentSummaryBogus",
             "instrument",
             {"--root", "ROOT", "summary", "--bogus"},
             2,
             Stream::Err,
             "instrument: unknown option '--bogus'"},
        Case{"InstrumentNoRoot",
             "instrument",
             {"summary"},
             2,
             Stream::Err,
             "summary needs --root DIR"},
        Case{"InstrumentResetExtra",
             "instrument",
             {"--root", "ROOT", "reset", "now"},
             2,
             Stream::Err,
             "unexpected argument 'now'"},
        Case{"InstrumentRunWithoutProgram",
             "instrument",
             {"--root", "ROOT", "run"},
             2,
             Stream::Err,
             "run needs \"CE PATH\""},
        Case{"InstrumentUnknownKind",
             "instrument",
             {"--root", "ROOT", "journal", "--kind", "X"},
             2,
             Stream::Err,
             kKinds},
        Case{"InstrumentKindWithEquals",
             "instrument",
             {"--root=ROOT", "journal", "--kind=log"},
             0,
             Stream::Err,
             ""},
        Case{"InstrumentRootAfterTheCommand",
             "instrument",
             {"summary", "--root", "ROOT"},
             1,
             Stream::Out,
             "result: none"},
        Case{"InstrumentSummaryJson",
             "instrument",
             {"--root", "ROOT", "summary", "--json"},
             1,
             Stream::Out,
             "\"success\": false"},
        Case{"InstrumentNotAnInstrument",
             "instrument",
             {"--root", "DIR/card", "journal"},
             1,
             Stream::Err,
             "card is not an instrument"},
        Case{"InstrumentBootTakesNoOperand",
             "instrument",
             {"--root", "ROOT", "boot", "now"},
             2,
             Stream::Err,
             "unexpected argument 'now'"},
        Case{"InstrumentInitTwice",
             "instrument",
             {"--root", "ROOT", "init"},
             1,
             Stream::Err,
             "is an instrument already (--force writes a new configuration)"},
        // pclink
        Case{"PclinkHelp", "pclink", {"--help"}, 0, Stream::Out, "usage: pclink --port PATH"},
        Case{"PclinkUnknownOption",
             "pclink",
             {"--port=/dev/null", "--bogus"},
             2,
             Stream::Err,
             "pclink: unknown option '--bogus'"},
        Case{"PclinkFlagWithValue",
             "pclink",
             {"--port", "/dev/null", "--follow=yes"},
             2,
             Stream::Err,
             "--follow takes no value"}),
    [](const auto& testCase) { return std::string(testCase.param.label); });

// What follows run's CE PATH is the program's command line, options of the instrument's own
// names included.
TEST(InstrumentRun, HandsTheWordsAfterTheProgramOnAsTheyStand) {
    // This test has an instrument of its own, since running a program on the suite's shared root
    // would leave entries there that the other cases do not expect.
    testing_support::Instrument box;
    box.Install("exitcode", "Windows/exitcode.exe");
    // The program ends with the number in its first word. Had the instrument taken "--help" for
    // itself, the result would be exit code 0 with the usage on stdout, so a 7 with empty stdout
    // shows that the words were passed on.
    RunResult r = box.Run("\\Windows\\exitcode.exe", {"7", "--help", "--root", "x", "--"});
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    auto starts = box.Entries("program_start");
    ASSERT_EQ(starts.size(), 1u);
    // The journalled command line is the words joined by single spaces, without the program's own
    // path. The final "--" must survive too, instead of being dropped as an end-of-options mark.
    EXPECT_EQ(starts[0]["command_line"], "7 --help --root x --");
}

} // namespace
