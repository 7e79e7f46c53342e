// Starting a host program (host/spawn.h): what reaches the program (argv, environment,
// descriptors), what comes back (captured streams, exit code) and the time-out that kills it.
#include "host/spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

host::SpawnOptions Shell(const std::string& script) {
    host::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    options.out = host::Stream::Capture();
    options.err = host::Stream::Capture();
    return options;
}

struct OutputCase {
    const char* name;
    std::function<host::SpawnOptions()> options;
    std::string out;
    std::string err;
    int exitCode;
};

class SpawnOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SpawnOutputTest, TheProgramSeesAndGivesBackWhatTheOptionsSay) {
    ::setenv("SPAWN_TEST_DROPPED", "dropped", 1);
    ::setenv("SPAWN_TEST_REPLACED", "old", 1);
    ::setenv("SPAWN_TEST_KEPT", "kept", 1);
    const host::RunResult run = host::Run(GetParam().options(), milliseconds(20000));
    EXPECT_EQ(run.error, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, GetParam().err);
    EXPECT_EQ(run.exitCode, GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnOutputTest,
    ::testing::Values(
        OutputCase{"StreamsApart", [] { return Shell("echo out; echo err >&2; exit 3"); }, "out\n",
                   "err\n", 3},
        OutputCase{"ErrorsToOut",
                   [] {
                       host::SpawnOptions o = Shell("echo out; echo err >&2");
                       o.err = host::Stream::ToOut();
                       return o;
                   },
                   "out\nerr\n", "", 0},
        OutputCase{"EnvironmentFiltered",
                   [] {
                       host::SpawnOptions o = Shell("echo \"${SPAWN_TEST_DROPPED-unset}|"
                                                    "$SPAWN_TEST_REPLACED|$SPAWN_TEST_KEPT|"
                                                    "$SPAWN_TEST_ADDED\"; env | grep -c "
                                                    "SPAWN_TEST_REPLACED");
                       o.dropVariables = {"SPAWN_TEST_DROPPED"};
                       o.setVariables = {"SPAWN_TEST_REPLACED=new", "SPAWN_TEST_ADDED=added"};
                       return o;
                   },
                   "unset|new|kept|added\n1\n", "", 0},
        OutputCase{"EmptyEnvironment",
                   [] {
                       host::SpawnOptions o = Shell("echo \"${SPAWN_TEST_KEPT-unset}|$ONLY\"");
                       o.emptyEnvironment = true;
                       o.setVariables = {"ONLY=1"};
                       return o;
                   },
                   "unset|1\n", "", 0},
        OutputCase{"RunsUnderAnotherName",
                   [] {
                       host::SpawnOptions o = Shell("echo $0");
                       o.program = "/bin/sh";
                       o.argv[0] = "named";
                       return o;
                   },
                   "named\n", "", 0},
        OutputCase{"SearchedOnPath",
                   [] {
                       host::SpawnOptions o = Shell("echo found");
                       o.argv[0] = "sh";
                       o.searchPath = true;
                       return o;
                   },
                   "found\n", "", 0},
        OutputCase{"KilledBySignal", [] { return Shell("kill -TERM $$"); }, "", "", 128 + SIGTERM}),
    [](const ::testing::TestParamInfo<OutputCase>& c) { return c.param.name; });

// Only the descriptors passed on reach the program: one of ours without close-on-exec (as a
// careless open elsewhere leaves it) does not.
TEST(Spawn, OnlyTheDescriptorsPassedOnReachTheProgram) {
    const int leaked = ::open("/dev/null", O_RDONLY);
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leaked, 0);
    ASSERT_GE(kept, 0);
    host::SpawnOptions o =
        Shell("for fd in " + std::to_string(leaked) + " " + std::to_string(kept) +
              "; do [ -e /proc/$$/fd/$fd ] && echo open || echo closed; done");
    o.keepFds = {kept};
    const host::RunResult run = host::Run(o, milliseconds(20000));
    ::close(leaked);
    ::close(kept);
    EXPECT_EQ(run.out, "closed\nopen\n");
}

TEST(Spawn, AProgramThatOutlivesTheTimeOutIsKilled) {
    const auto start = std::chrono::steady_clock::now();
    const host::RunResult run = host::Run(Shell("exec sleep 30"), milliseconds(200));
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitCode, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Spawn, AProgramThatCannotStartTellsWhy) {
    for (const bool search : {false, true}) {
        host::SpawnOptions o;
        o.argv = {search ? "no-such-program-here" : "/no/such/program"};
        o.searchPath = search;
        const host::Started started = host::Spawn(o);
        EXPECT_FALSE(started);
        EXPECT_EQ(started.error, ENOENT);
    }
}

// A program started without waiting: its end is waited for with a time-out.
TEST(Spawn, WaitingGivesUpAtTheTimeOutAndReapsTheEnd) {
    host::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "read line; exit 7"};
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    o.in = host::Stream::Fd(input[0]);
    const host::Started started = host::Spawn(o);
    ::close(input[0]);
    ASSERT_TRUE(started);
    EXPECT_EQ(host::WaitExit(started.pid, milliseconds(50)), std::nullopt);
    ASSERT_EQ(::write(input[1], "x\n", 2), 2);
    EXPECT_EQ(host::WaitExit(started.pid, milliseconds(20000)), 7);
    ::close(input[1]);
}

} // namespace
