// The launcher's start-up on a simulated instrument: platform check, start-up word,
// confirmation.
#include "support/instrument_fixture.h"

#include <csignal>
#include <gtest/gtest.h>

using testing_support::Instrument;
using testing_support::RunHost;

namespace {

// The top bit is set, so the constant has to stay an unsigned 32-bit number. The tests expect the
// journalled code to be the positive value 4294966884; held in a signed int it would be -412 and
// the comparison would fail.
constexpr std::uint32_t kStartupStatus = 0xFFFFFE64u;
const char* kSetup = "\\Storage Card\\Setup.exe";
const char* kWrongPlatform = "'Setup' is not a valid application on this platform.";

class StartupTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so each one starts with its own instrument
    // and the entry counts below cover that test's run alone. The launcher is installed under the
    // host form of the path that kSetup gives in device form; the two must be changed together.
    void SetUp() override { box.Install("launcher", "Storage Card/Setup.exe"); }

    // Both helpers fetch the entries at the moment of the call, so call them after box.Run.
    std::vector<instrument::Json> DeviceRequests() const { return box.Entries("device_request"); }
    std::vector<instrument::Json> Boxes() const { return box.Entries("message_box"); }

    Instrument box;
};

TEST_F(StartupTest, OperatorRefusesConfirmation) {
    // The operator's answer is looked up by the caption of the box, so the key has to match the
    // caption expected further down.
    box.Configure(R"([operator]
answers = { "Confirm" = "No" })");
    auto r = box.Run(kSetup);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto requests = DeviceRequests();
    // The size is asserted, not just expected, because indexing an empty vector below would be
    // undefined behaviour.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["device"], "GIO1:");
    EXPECT_EQ(requests[0]["code"], kStartupStatus);
    EXPECT_EQ(requests[0]["result"], true);

    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], "Do you update all software?");
    EXPECT_EQ(boxes[0]["caption"], "Confirm");
    // The whole style word is compared here, while the wrong-platform test masks out two groups of
    // bits.
    EXPECT_EQ(boxes[0]["style"], 0x34);
    EXPECT_EQ(boxes[0]["answer"], "No");
    // The status word is read before the operator is asked.
    EXPECT_LT(requests[0]["seq"].get<int>(), boxes[0]["seq"].get<int>());
    // Nothing else happens: one program ran, no restart.
    EXPECT_EQ(box.Entries("program_start").size(), 1u);
    EXPECT_TRUE(box.Entries("restart").empty());
}

struct WrongPlatformCase {
    const char* name;
    const char* config;
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// type. Without it a failing case is printed as raw bytes.
void PrintTo(const WrongPlatformCase& c, std::ostream* out) {
    *out << c.name;
}

// The box and helpers come from StartupTest, which is already a test class, so only the parameter
// interface is added. Deriving from TestWithParam instead would bring in a second Test base.
class WrongPlatformTest : public StartupTest,
                          public ::testing::WithParamInterface<WrongPlatformCase> {};

// The empty request list pins the order of the launcher's steps: the platform is refused before
// the start-up word is read.
TEST_P(WrongPlatformTest, ShowsStopBoxOnly) {
    box.Configure(GetParam().config);
    auto r = box.Run(kSetup, GetParam().args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], kWrongPlatform);
    EXPECT_EQ(boxes[0]["style"].get<int>() & 0xF0, 0x10); // MB_ICONHAND
    EXPECT_EQ(boxes[0]["style"].get<int>() & 0x0F, 0);    // OK button
    EXPECT_TRUE(DeviceRequests().empty());
}

// Each configuration sets a single platform key, so a failing case points to the check of that
// key. Two of them run again with /NOCONFIRM to show that the option does not silence the stop
// box.
INSTANTIATE_TEST_SUITE_P(
    Platforms, WrongPlatformTest,
    ::testing::Values(
        WrongPlatformCase{"LowerCaseId", "[platform]\nid = \"heron-sim\"", {}},
        WrongPlatformCase{"LowerCaseIdNoConfirm", "[platform]\nid = \"heron-sim\"", {"/NOCONFIRM"}},
        WrongPlatformCase{"ShortId", "[platform]\nid = \"HERO\"", {}},
        WrongPlatformCase{"CeSix", "[platform]\nos_major = 6", {}},
        WrongPlatformCase{"CeSixNoConfirm", "[platform]\nos_major = 6", {"/NOCONFIRM"}},
        WrongPlatformCase{"NotCe", "[platform]\nos_platform = 2", {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct ConfirmCase {
    const char* name;
    unsigned startupWord;
    std::vector<std::string> args;
    bool asked;
};

void PrintTo(const ConfirmCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfirmTest : public StartupTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(ConfirmTest, SkipsOrAsks) {
    box.Configure("[gio1]\nstartup_status = " + std::to_string(GetParam().startupWord) +
                  "\n[operator]\nanswers = { \"Confirm\" = \"No\" }");
    auto r = box.Run(kSetup, GetParam().args);
    // The run's status is the staging launcher's: it ends on its own, or by the reset when its
    // copy resets the instrument before the staging launcher's dialog has closed.
    ASSERT_TRUE(r.exitCode == 0 || (r.exitCode == 128 + SIGKILL && !box.Entries("restart").empty()))
        << r.exitCode << " " << r.err;
    // The start-up word is read in every case.
    auto requests = DeviceRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["code"], kStartupStatus);
    bool asked = false;
    for (auto& b : Boxes()) {
        asked = asked || b["caption"] == "Confirm";
    }
    EXPECT_EQ(asked, GetParam().asked);
}

// 0x80 skips the question and 0x7F, with the seven lower bits set, does not, so bit 7 alone
// decides within that byte. The option works with either prefix and in either case, but not
// without a prefix. A stage of 2 skips the question, while stage 0 and a malformed stage still
// ask.
INSTANTIATE_TEST_SUITE_P(
    Options, ConfirmTest,
    ::testing::Values(ConfirmCase{"Plain", 0, {}, true}, ConfirmCase{"StartupBit", 0x80, {}, false},
                      ConfirmCase{"OtherBits", 0x7F, {}, true},
                      ConfirmCase{"NoConfirm", 0, {"/NOCONFIRM"}, false},
                      ConfirmCase{"NoConfirmDash", 0, {"-noconfirm"}, false},
                      ConfirmCase{"NoConfirmWithoutPrefix", 0, {"NOCONFIRM"}, true},
                      ConfirmCase{"StageTwo", 0, {"/L2"}, false},
                      ConfirmCase{"StageTwoLower", 0, {"/l2"}, false},
                      ConfirmCase{"StageZero", 0, {"/L0"}, true},
                      ConfirmCase{"MalformedStage", 0, {"/L-7"}, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Headless, each message box reaches the console (stderr) with the operator's answer, besides
// the journal.
struct HeadlessBoxCase {
    const char* name;
    const char* config;
    std::string shown; // a part of stderr
};

void PrintTo(const HeadlessBoxCase& c, std::ostream* out) {
    *out << c.name;
}

class HeadlessBoxTest : public StartupTest,
                        public ::testing::WithParamInterface<HeadlessBoxCase> {};

TEST_P(HeadlessBoxTest, IsShownOnTheConsoleWithTheAnswer) {
    box.Configure(GetParam().config);
    auto r = box.Run(kSetup);
    EXPECT_NE(r.err.find(GetParam().shown), std::string::npos) << r.err;
    ASSERT_FALSE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeadlessBoxTest,
    ::testing::Values(HeadlessBoxCase{"FromTheConfiguration",
                                      "[operator]\nanswers = { \"Confirm\" = \"No\" }",
                                      "+-- Confirm (exclamation) --\n"
                                      "| Do you update all software?\n"
                                      "+-- the operator answers No from instrument.toml\n"},
                      HeadlessBoxCase{"TheDefaultButton", "[platform]\nid = \"HERO\"",
                                      std::string(" (stop) --\n| ") + kWrongPlatform +
                                          "\n+-- the operator answers OK with the default "
                                          "button\n"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(LauncherOutsideInstrument, SaysSoAndFails) {
    auto launcher = (testing_support::BinDir() / "launcher").string();
    auto r = RunHost({launcher}, {"INSTRUMENT_ROOT"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("not running on an instrument"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // An instrument root that is not running: the instrument cannot be reached.
    Instrument idle;
    // The instrument object only provides an existing root directory here; no program is run on
    // it, so the launcher has a root but nothing to talk to.
    r = RunHost({launcher}, {"INSTRUMENT_ROOT=" + idle.Root().string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot reach the instrument"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
