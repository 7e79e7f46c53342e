// The instrument's reset button (`instrument --root DIR reset`): on a running instrument it
// ends every program, empties \Temp and starts the registered relaunch, journalled as a
// restart by the operator.
#include "support/instrument_fixture.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using testing_support::Instrument;
using testing_support::RunHost;
using testing_support::RunResult;

namespace {

// Paths as the instrument's programs see them, compared as exact text with the journal's "path"
// values. The installs below name the same files relative to the host root, with forward slashes.
const char* kProbe = "\\Windows\\probe.exe";
const char* kWaiter = "\\Windows\\waiter.exe";

RunResult Reset(const Instrument& box) {
    return RunHost({(testing_support::BinDir() / "instrument").string(), "--root",
                    box.Root().string(), "reset"});
}

// Polls the journal every 20 ms and gives up with false after 20 seconds. An older start of the
// same path would match too, so this only works for a program that has not run before in this box.
bool WaitForStart(const Instrument& box, const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : box.Entries("program_start")) {
            if (e.value("path", "") == path) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ResetButton, EndsTheWaitingProgramEmptiesTempAndStartsTheRelaunch) {
    // The operator presses the button while the program waits, in real time.
    Instrument box{testing_support::Clock::Real};
    box.Install("probe", "Windows/probe.exe");
    box.Install("sampleprog", "Windows/waiter.exe");
    std::ofstream(box.Host("Windows/waiter.toml")) << "duration_ms = 60000\n";
    // Nothing runs yet: the button does nothing and says so.
    RunResult idle = Reset(box);
    EXPECT_EQ(idle.exitCode, 1);
    EXPECT_NE(idle.err.find("no instrument is running"), std::string::npos) << idle.err;
    EXPECT_TRUE(box.Entries("restart").empty());

    ASSERT_EQ(box.Run(kProbe, {"relaunch", std::string(kProbe) + "|echo 7"}).exitCode, 0);
    std::ofstream(box.Host("Temp/left-over.txt")) << "RAM";
    auto waiting = std::async(std::launch::async, [&] { return box.Run(kWaiter, {}, {}, 90); });
    ASSERT_TRUE(WaitForStart(box, kWaiter));

    auto pressed = std::chrono::steady_clock::now();
    RunResult reset = Reset(box);
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    // The run ends with the relaunched program's exit code, long before the waiter's minute.
    RunResult run = waiting.get();
    EXPECT_EQ(run.exitCode, 7) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(30));

    auto restarts = box.Entries("restart");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].value("by", ""), "operator");
    EXPECT_FALSE(restarts[0].contains("value"));
    bool waiterKilled = false;
    for (const auto& e : box.Entries("program_exit")) {
        waiterKilled = waiterKilled || (e.value("path", "") == kWaiter && e.contains("signal"));
    }
    EXPECT_TRUE(waiterKilled);
    EXPECT_FALSE(std::filesystem::exists(box.Host("Temp/left-over.txt")));
    auto relaunches = box.Entries("relaunch");
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0]["command_line"], "echo 7");

    RunResult summary = RunHost({(testing_support::BinDir() / "instrument").string(), "--root",
                                 box.Root().string(), "summary"});
    EXPECT_NE(summary.out.find("restarts: 1\n  reset button, by the operator\n"), std::string::npos)
        << summary.out;
    // The instrument has stopped again.
    EXPECT_EQ(Reset(box).exitCode, 1);
}

} // namespace
