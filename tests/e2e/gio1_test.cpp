// The instrument's GIO1: driver and its restarts, driven by a program of the instrument.
#include "support/instrument_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

using testing_support::Instrument;

namespace {

const char* kProbe = "\\Windows\\probe.exe";

class Gio1Test : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("probe", "Windows/probe.exe"); }
    Instrument box;
};

TEST_F(Gio1Test, RestartEndsEveryProgramEmptiesTempAndStartsTheRelaunch) {
    {
        std::ofstream(box.Host("Temp/left-over.txt")) << "RAM";
        std::ofstream(box.Host("ROMDisk/kept.txt")) << "flash";
    }
    // Register, then restart: the relaunched program's exit code is the run's.
    auto reg = box.Run(kProbe, {"relaunch", std::string(kProbe) + "|echo 5 /noconfirm /l2"});
    ASSERT_EQ(reg.exitCode, 0) << reg.out << reg.err;
    // 8 header bytes and 2 * (19 + 22) text bytes.
    EXPECT_EQ(reg.out, "relaunch 1 result 90 size 90\n");
    auto registrations = box.Entries("relaunch_registration");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["path"], kProbe);
    EXPECT_EQ(registrations[0]["command_line"], "echo 5 /noconfirm /l2");

    // The registration is kept by the driver until the next restart, also across runs.
    auto r = box.Run(kProbe, {"restart", "1"});
    // The restart may end the program before it prints anything.
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    auto restarts = box.Entries("restart");
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0]["value"], 1);
    EXPECT_FALSE(std::filesystem::exists(box.Host("Temp/left-over.txt")));
    EXPECT_TRUE(std::filesystem::exists(box.Host("ROMDisk/kept.txt")));
    auto starts = box.Entries("program_start");
    ASSERT_GE(starts.size(), 3u);
    EXPECT_EQ(starts.back()["command_line"], "echo 5 /noconfirm /l2");
    auto exits = box.Entries("program_exit");
    // The program that asked for the restart was ended by it.
    bool killed = false;
    for (auto& e : exits) {
        killed = killed || e.contains("signal");
    }
    EXPECT_TRUE(killed);
}

TEST_F(Gio1Test, RestartWithoutRegistrationEndsTheRun) {
    auto r = box.Run(kProbe, {"restart", "2"});
    EXPECT_EQ(r.out.find("restart 0"), std::string::npos) << r.out;
    ASSERT_EQ(box.Entries("restart").size(), 1u);
    EXPECT_EQ(box.Entries("restart")[0]["value"], 2);
    EXPECT_TRUE(box.Entries("relaunch").empty());
}

TEST_F(Gio1Test, RestartHappensAlsoWhenItsRequesterEndsAtOnce) {
    // The requester's end may reach the instrument before the restart does: the instrument
    // must not take the moment between them for the end of all its programs.
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        auto r = box.Run(kProbe, {"restart-and-end", "1"});
        // The restart may end the program before it prints.
        EXPECT_NE(r.out, "restart 0 error 0\n");
        EXPECT_EQ(box.Entries("restart").size(), static_cast<std::size_t>(round));
    }
}

TEST_F(Gio1Test, RequestsAndRefusals) {
    box.Configure("[gio1]\nstatus = 0x200");
    EXPECT_EQ(box.Run(kProbe, {"status"}).out, "status 1 word 0x200\n");
    // A write command through a port opened for reading is refused (access denied), also
    // through the second port, whose open the program posts: the same journal for both.
    EXPECT_EQ(box.Run(kProbe, {"gio-write-on-read"}).out,
              "write on read port 0 error 5\nwrite on read port 0 error 5\n");
    {
        auto opens = box.Entries("device_open");
        auto requests = box.Entries("device_request");
        ASSERT_GE(opens.size(), 2u);
        ASSERT_GE(requests.size(), 2u);
        const instrument::Json firstOpen = opens[opens.size() - 2];
        const instrument::Json firstRequest = requests[requests.size() - 2];
        // Open, request, open, request: the posted open is in the journal before its request.
        EXPECT_LT(firstOpen["seq"], firstRequest["seq"]);
        EXPECT_LT(firstRequest["seq"], opens.back()["seq"]);
        EXPECT_LT(opens.back()["seq"], requests.back()["seq"]);
        auto fields = [](instrument::Json e) {
            e.erase("seq");
            e.erase("ms");
            return e;
        };
        EXPECT_EQ(fields(opens.back()), fields(firstOpen));
        EXPECT_EQ(fields(requests.back()), fields(firstRequest));
    }
    // A restart value other than 1 or 2 is refused and restarts nothing.
    auto r = box.Run(kProbe, {"restart", "3"});
    EXPECT_EQ(r.out, "restart 0 error 87\n");
    EXPECT_TRUE(box.Entries("restart").empty());
    auto requests = box.Entries("device_request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["input"], "03000000");
    EXPECT_EQ(requests.back()["result"], false);
    EXPECT_EQ(requests.back()["last_error"], 87);
}

} // namespace
