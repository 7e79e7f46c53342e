// The firmware writer driver brought by a package: unpacked, installed in "\Windows", registered
// under its key, loaded as GIO2: for the run and unloaded with its key when the run ends.
#include "support/instrument_fixture.h"

#include <fstream>
#include <gtest/gtest.h>

using testing_support::BinDir;
using testing_support::Instrument;
using testing_support::RunHost;

namespace {

TEST(GioDriverItemTest, LoadsTheDriverForTheRunAndUnloadsItAfterwards) {
    Instrument box;
    std::filesystem::path work = box.Root().string() + "-package";
    std::filesystem::create_directories(work);
    std::ofstream(work / "version.txt") << "SetupMain=3.55\r\n";
    std::ofstream(work / "manifest.toml")
        << "[[entry]]\ntype = 1\nstage = 0\norder = 0\nfile = \"@packfolder\"\n"
        << "[[entry]]\ntype = 22\nstage = 0\norder = 1\n"
        << "files = { '\\Temp\\SetupKVR\\gioupbin.dll' = \"" << (BinDir() / "gioupbin.dll").string()
        << "\" }\n"
        << "[[entry]]\ntype = 10\nstage = 9\norder = 0\nfile = \"version.txt\"\n";
    auto built = testing_support::BuildPackage((work / "manifest.toml").string(),
                                               box.Host("ROMDisk/Setup.exe").string());
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;

    auto r = box.Run("\\ROMDisk\\Setup.exe", {"/L9", "/NR"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> log;
    for (auto& e : box.Entries("log")) {
        log.push_back(e["text"]);
    }
    EXPECT_EQ(log,
              (std::vector<std::string>{"Checking the file format...", "End\r\n", "Setting tool...",
                                        "End\r\n", "Loading tool...", "End\r\n",
                                        "---------------------------------\r\n", "SUCCESS\r\n"}));
    auto activated = box.Entries("activate_device");
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0]["result"], true);
    EXPECT_EQ(activated[0]["device"], "GIO2:");
    EXPECT_EQ(activated[0]["dll"], "gioupbin.dll");
    EXPECT_EQ(activated[0]["prefix"], "GIO");
    // The item list deletes the item after the run: the driver goes, and so does its key.
    EXPECT_EQ(box.Entries("deactivate_device").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(box.Host("Windows/gioupbin.dll")));
    std::ifstream registry(box.Host(".instrument/registry.json"));
    std::string stored((std::istreambuf_iterator<char>(registry)), {});
    EXPECT_EQ(stored.find("GioUpbin"), std::string::npos) << stored;
    std::filesystem::remove_all(work);
}

} // namespace
