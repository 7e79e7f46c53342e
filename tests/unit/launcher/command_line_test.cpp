// The framework's command-line splitting, its base command-line object, the launcher's
// options and the unpacker's command line.
#include "app/launcher_command_line.h"
#include "ce/framework.h"
#include "package/unpacker_contract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// ---- Splitting ----

struct Param {
    std::u16string text;
    bool isFlag;
    bool isLast;
    bool operator==(const Param&) const = default;
};

void PrintTo(const Param& p, std::ostream* os) {
    *os << "{\"" << Narrow(p.text) << "\", " << (p.isFlag ? "flag" : "plain")
        << (p.isLast ? ", last}" : "}");
}

class RecordingInfo : public CCommandLineInfo {
  public:
    void ParseParam(LPCWSTR param, BOOL isFlag, BOOL isLast) override {
        params.push_back({param, isFlag != FALSE, isLast != FALSE});
        CCommandLineInfo::ParseParam(param, isFlag, isLast);
    }
    std::vector<Param> params;
};

struct SplitCase {
    const char* label;
    std::u16string line;
    std::vector<Param> expected;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.label;
}

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, FeedsParametersInOrder) {
    RecordingInfo info;
    ParseCommandLineInto(GetParam().line.c_str(), info);
    EXPECT_EQ(info.params, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineSplit,
    testing::Values(SplitCase{"Empty", u"", {}}, SplitCase{"OnlyBlanks", u" \t  ", {}},
                    SplitCase{"Two", u"a b", {{u"a", false, false}, {u"b", false, true}}},
                    SplitCase{"BlanksAndTabsAround",
                              u"  /x\t\t-y  ",
                              {{u"x", true, false}, {u"y", true, true}}},
                    SplitCase{"QuotedPathWithBlank",
                              u"\"\\Storage Card\\Setup.exe\" /L2",
                              {{u"\\Storage Card\\Setup.exe", false, false}, {u"L2", true, true}}},
                    SplitCase{"EmptyQuoted", u"\"\"", {{u"", false, true}}},
                    SplitCase{"EmptyQuotedBetween",
                              u"a \"\" b",
                              {{u"a", false, false}, {u"", false, false}, {u"b", false, true}}},
                    SplitCase{"EscapedQuote",
                              u"say \\\"hi\\\"",
                              {{u"say", false, false}, {u"\"hi\"", false, true}}},
                    SplitCase{"QuotesInsideWord", u"a\"b c\"d", {{u"ab cd", false, true}}},
                    SplitCase{"UnclosedQuoteRunsToEnd", u"\"a b", {{u"a b", false, true}}},
                    SplitCase{"BackslashKept", u"\\ROMDisk\\x", {{u"\\ROMDisk\\x", false, true}}},
                    SplitCase{"QuotedFlag", u"/\"L 2\"", {{u"L 2", true, true}}},
                    SplitCase{"OnlyOnePrefixStripped",
                              u"//x --y -/z",
                              {{u"/x", true, false}, {u"-y", true, false}, {u"/z", true, true}}},
                    SplitCase{"LonePrefix", u"-", {{u"", true, true}}},
                    SplitCase{"NonAscii",
                              u"/\u00C4rger \u30C6\u30B9\u30C8 \U0001F600",
                              {{u"\u00C4rger", true, false},
                               {u"\u30C6\u30B9\u30C8", false, false},
                               {u"\U0001F600", false, true}}}),
    [](const testing::TestParamInfo<SplitCase>& testCase) { return testCase.param.label; });

TEST(CommandLineSplit, NullLineFeedsNothing) {
    RecordingInfo info;
    ParseCommandLineInto(nullptr, info);
    EXPECT_TRUE(info.params.empty());
}

// ---- Base command-line object ----

TEST(CommandLineInfoBase, RecordsFirstPlainParameterAndStandardSwitches) {
    CCommandLineInfo info;
    ParseCommandLineInto(u"/unknown first.exe second.exe /NOLOGO", info);
    EXPECT_EQ(info.fileName, u"first.exe");
    EXPECT_EQ(info.showSplash, FALSE);
    EXPECT_EQ(info.runEmbedded, FALSE);
    EXPECT_EQ(info.runAutomated, FALSE);

    CCommandLineInfo embedded;
    ParseCommandLineInto(u"-embedding", embedded);
    EXPECT_EQ(embedded.runEmbedded, TRUE);
    EXPECT_EQ(embedded.showSplash, FALSE);
    EXPECT_TRUE(embedded.fileName.empty());

    CCommandLineInfo automated;
    ParseCommandLineInto(u"/Automation", automated);
    EXPECT_EQ(automated.runAutomated, TRUE);
    EXPECT_EQ(automated.showSplash, FALSE);
}

// ---- Launcher options ----

using Options = LauncherOptions;

Options OptionsOf(const LauncherCommandLineInfo& info) {
    return info.options;
}

} // namespace

// Found by the test framework beside LauncherOptions.
void PrintTo(const LauncherOptions& o, std::ostream* os) {
    *os << "{stage " << o.startStage << ", debug " << o.debugMode << ", noConfirm " << o.noConfirm
        << ", nr " << o.noRestart << ", svcs " << o.serviceRestart << ", fpr " << o.fprMode
        << ", lc " << o.lcMode << ", child " << o.childMode << ", rm " << o.remoteMode << ", rm2 "
        << o.remotePending << ", ncp " << o.noStaging << ", com " << static_cast<int>(o.comPort)
        << "}";
}

namespace {

struct OptionCase {
    const char* label;
    std::u16string line;
    Options expected;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.label;
}

class LauncherOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(LauncherOptions, SetsFieldsFromCommandLine) {
    LauncherCommandLineInfo info;
    ParseCommandLineInto(GetParam().line.c_str(), info);
    EXPECT_EQ(OptionsOf(info), GetParam().expected);
}

// Malformed numbers follow a valid option so that "left as it was" is visible.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherOptions,
    testing::Values(
        OptionCase{"NoOptions", u"", {}}, OptionCase{"LcLower", u"/lc", {.lcMode = TRUE}},
        OptionCase{"LcDashUpper", u"-LC", {.lcMode = TRUE}},
        OptionCase{"StageUpper", u"/L2", {.startStage = 2}},
        OptionCase{"StageLower", u"/l2", {.startStage = 2}},
        OptionCase{"StageZeroResets", u"/L5 /L0", {.startStage = 0}},
        OptionCase{"StagePlusSign", u"/L+7", {.startStage = 7}},
        OptionCase{"StageMax", u"-L255", {.startStage = 255}},
        OptionCase{"StageWithPointIgnored", u"/L9 /L7.0", {.startStage = 9}},
        OptionCase{"StageNegativeIgnored", u"/L9 /L-7", {.startStage = 9}},
        OptionCase{"StageLoneLIgnored", u"/L9 /L", {.startStage = 9}},
        OptionCase{"StageLetterIgnored", u"/L9 /Lx", {.startStage = 9}},
        OptionCase{"StageTooLargeIgnored", u"/L9 /L256", {.startStage = 9}},
        // A word beginning with L is only ever the stage option.
        OptionCase{"LWordIsNotOtherOption", u"/LCHILD /lcx", {}},
        OptionCase{"QuotedStageWithBlank", u"\"/L 3\"", {.startStage = 3}},
        OptionCase{"ComLower", u"/com3", {.comPort = 3}},
        OptionCase{"ComZero", u"/COM0", {.comPort = 0}}, OptionCase{"ComAloneIgnored", u"/COM", {}},
        OptionCase{"ComLetterIgnored", u"/COM5 /COMx", {.comPort = 5}},
        OptionCase{"ComPointIgnored", u"/COM5 /COM1.5", {.comPort = 5}},
        OptionCase{"ComTooLargeIgnored", u"/COM256", {}},
        OptionCase{"ComSeparatedNumberIgnored", u"/COM 3", {}},
        OptionCase{"RemoteOnly", u"/RM", {.remoteMode = TRUE}},
        OptionCase{"RemotePending", u"/rm2", {.remoteMode = TRUE, .remotePending = TRUE}},
        OptionCase{"NoConfirmWithoutPrefixIsNoOption", u"NOCONFIRM", {}},
        OptionCase{"DoublePrefixIsNoOption", u"//NOCONFIRM", {}},
        OptionCase{"LongerWordIsNoOption", u"/NOCONFIRMX /NR2 /R /RM3", {}},
        OptionCase{"Words",
                   u"/debug /NoConfirm -nr /SVCS /fpr /Child /ncp",
                   {.debugMode = TRUE,
                    .noConfirm = TRUE,
                    .noRestart = TRUE,
                    .serviceRestart = TRUE,
                    .fprMode = TRUE,
                    .childMode = TRUE,
                    .noStaging = TRUE}},
        OptionCase{"Combination",
                   u"\\ROMDisk\\Setup.exe /L2 /NOCONFIRM -com4 /RM2 /LC",
                   {.startStage = 2,
                    .noConfirm = TRUE,
                    .lcMode = TRUE,
                    .remoteMode = TRUE,
                    .remotePending = TRUE,
                    .comPort = 4}}),
    [](const testing::TestParamInfo<OptionCase>& testCase) { return testCase.param.label; });

TEST(LauncherOptions, PlainParametersAreNeverOptions) {
    // The framework passes an unprefixed word with isFlag false.
    LauncherCommandLineInfo info;
    info.ParseParam(u"L2", FALSE, FALSE);
    info.ParseParam(u"COM3", FALSE, FALSE);
    info.ParseParam(u"RM", FALSE, TRUE);
    EXPECT_EQ(OptionsOf(info), Options{});
}

TEST(LauncherOptions, EveryParameterReachesTheBaseClass) {
    LauncherCommandLineInfo info;
    ParseCommandLineInto(u"/L2 NOCONFIRM /nologo", info);
    EXPECT_EQ(info.options.startStage, 2u);
    EXPECT_EQ(info.fileName, u"NOCONFIRM");
    EXPECT_EQ(info.options.noConfirm, FALSE);
    EXPECT_EQ(info.showSplash, FALSE);
}

// ---- Unpacker command line ----

TEST(UnpackerCommandLine, FormsUpWithInputPath) {
    WCHAR line[kUnpackerCommandCapacity];
    ASSERT_TRUE(FormUnpackerCommandLine(line, kUnpackerCommandCapacity));
    EXPECT_EQ(std::u16string(line), u"/up \\Temp\\SetupKVR\\Temp.pdz");
}

TEST(UnpackerCommandLine, FailsWithEmptyBufferWhenTooLong) {
    WCHAR line[kUnpackerCommandCapacity];
    // "/up " and the terminator leave 255 characters for the path.
    std::u16string fits(255, u'a');
    ASSERT_TRUE(FormUnpackerCommandLine(line, kUnpackerCommandCapacity, fits.c_str()));
    EXPECT_EQ(std::u16string(line), u"/up " + fits);

    std::u16string tooLong(256, u'a');
    EXPECT_FALSE(FormUnpackerCommandLine(line, kUnpackerCommandCapacity, tooLong.c_str()));
    EXPECT_EQ(line[0], 0);
}

} // namespace
