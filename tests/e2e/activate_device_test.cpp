// Stream drivers loaded from "\Windows\" through the registry, served like the built-in GIO1:.
#include "support/instrument_fixture.h"

#include <gtest/gtest.h>

using testing_support::Instrument;

namespace {

// Runs a probe program on the instrument that loads a stream driver, and checks the result twice:
// by the lines and exit code the probe gives back, and by the entries that the instrument records.
// The fixture installs the probe and the driver in the Windows folder before each test. The tests
// then follow a driver through loading, requests and unloading, through a restart of the
// instrument, and through activations that must be refused.
const char* kProbe = "\\Windows\\driverprobe.exe";

class ActivateDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        box.Install("driverprobe", "Windows/driverprobe.exe");
        box.Install("gioupbin.dll", "Windows/gioupbin.dll");
    }
    Instrument box;
};

TEST_F(ActivateDeviceTest, LoadsTheDriverAsGio2ServesItAndUnloadsIt) {
    auto r = box.Run(kProbe, {"gioupbin.dll", "GIO", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The whole output is compared, so the order of the steps counts too. The codes are Win32's:
    // 50 is ERROR_NOT_SUPPORTED, 6 ERROR_INVALID_HANDLE and 2 ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(r.out, "activate 1 error 0\n"
                     "activate 1 error 0\n"
                     "open 1\n"
                     "status 1 word 0x0 returned 4 error 0\n"
                     "unsupported 0 error 50\n"
                     "deactivate 1\n"
                     "deactivate 1\n"
                     "deactivate again 0 error 6\n"
                     "after 1 word 0x0 returned 4 error 0\n"
                     "reopen 0 error 2\n"
                     "delete 0\n");
    auto activations = box.Entries("activate_device");
    ASSERT_EQ(activations.size(), 2u);
    // The next free index after the built-in GIO1:, then the one after that.
    EXPECT_EQ(activations[0]["device"], "GIO2:");
    EXPECT_EQ(activations[1]["device"], "GIO3:");
    for (auto& a : activations) {
        EXPECT_EQ(a["key"], "Software\\Apps\\GioUpbin");
        EXPECT_EQ(a["dll"], "gioupbin.dll");
        EXPECT_EQ(a["prefix"], "GIO");
        EXPECT_EQ(a["result"], true);
    }
    auto deactivations = box.Entries("deactivate_device");
    // The repeated deactivation that the probe reports with error 6 is recorded as well, as the
    // failed last entry.
    ASSERT_EQ(deactivations.size(), 3u);
    EXPECT_EQ(deactivations[0]["device"], "GIO2:");
    EXPECT_EQ(deactivations[0]["result"], true);
    EXPECT_EQ(deactivations[2]["result"], false);
    // One successful request on GIO2: is enough, since the run also sends a request that must
    // fail.
    bool statusOnGio2 = false;
    for (auto& e : box.Entries("device_request")) {
        statusOnGio2 = statusOnGio2 || (e["device"] == "GIO2:" && e["result"] == true);
    }
    EXPECT_TRUE(statusOnGio2);
}

TEST_F(ActivateDeviceTest, AResetUnloadsTheDriver) {
    box.Install("probe", "Windows/probe.exe");
    // The relaunch has to be arranged before the run that resets the instrument; program and
    // argument travel as one string, joined by "|".
    ASSERT_EQ(box.Run("\\Windows\\probe.exe", {"relaunch", std::string(kProbe) + "|open"}).exitCode,
              0);
    // The relaunched program finds no GIO2: after the reset (ERROR_FILE_NOT_FOUND).
    auto r = box.Run(kProbe, {"gioupbin.dll", "GIO", "1", "restart"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    ASSERT_EQ(box.Entries("restart").size(), 1u);
    ASSERT_EQ(box.Entries("activate_device").size(), 1u);
    EXPECT_EQ(box.Entries("activate_device")[0]["device"], "GIO2:");
    auto opens = box.Entries("device_open");
    // Earlier opens may be recorded too, so just the last one is judged.
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back()["device"], "GIO2:");
    EXPECT_EQ(opens.back()["result"], false);
}

TEST_F(ActivateDeviceTest, RefusedKeysLoadNothing) {
    struct Case {
        const char* dll;
        const char* prefix;
        const char* out;
    } cases[] = {
        // The file must be a plain name in \Windows\.
        {"..\\Windows\\gioupbin.dll", "GIO", "activate 0 error 123\n"},
        {"missing.dll", "GIO", "activate 0 error 2\n"},
        // Not a shared object.
        {"driverprobe.exe", "GIO", "activate 0 error 193\n"},
        // No entry points for that prefix; a prefix must be three letters.
        {"gioupbin.dll", "DSK", "activate 0 error 127\n"},
        {"gioupbin.dll", "GI1", "activate 0 error 87\n"},
    };
    // The cases share one instrument and its entries pile up, so the last entry is the one of the
    // case just run.
    for (const Case& c : cases) {
        auto r = box.Run(kProbe, {c.dll, c.prefix, "1"});
        EXPECT_EQ(r.out, std::string(c.out) + "delete 0\n") << c.dll << " " << c.prefix << r.err;
        auto activations = box.Entries("activate_device");
        ASSERT_FALSE(activations.empty());
        EXPECT_EQ(activations.back()["result"], false);
        // The field must be missing altogether, not merely empty.
        EXPECT_FALSE(activations.back().contains("device"));
    }
}

} // namespace
