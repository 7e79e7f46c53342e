// Programs on one instrument: shared files whatever the case of names, paths that try to
// leave the root, program starts with exact command lines and exit codes.
#include "support/instrument_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using testing_support::Instrument;

namespace {

const char* kProbe = "\\Windows\\probe.exe";

class ProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override { box.Install("probe", "Windows/probe.exe"); }
    Instrument box;
};

TEST_F(ProgramsTest, TwoProgramsShareFilesWhateverTheCase) {
    std::filesystem::create_directories(box.Host("ROMDisk/Data"));
    auto w = box.Run(kProbe, {"write", "\\ROMDisk\\data\\Report.TXT", "hello"});
    ASSERT_EQ(w.exitCode, 0) << w.out << w.err;
    // The new name keeps the case it was given; the folder keeps its own.
    EXPECT_TRUE(std::filesystem::exists(box.Host("ROMDisk/Data/Report.TXT")));

    auto r = box.Run(kProbe, {"read", "\\romdisk\\DATA\\report.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
}

TEST_F(ProgramsTest, PathsOutsideTheRootAreRefused) {
    std::filesystem::path outside =
        box.Root().parent_path() / (box.Root().filename().string() + "-outside");
    std::filesystem::create_directories(outside);
    { std::ofstream(outside / "secret.txt") << "outside"; }
    std::filesystem::create_directory_symlink(outside, box.Host("ROMDisk/link"));

    struct Case {
        const char* path;
    } cases[] = {
        {"\\ROMDisk\\..\\..\\secret.txt"},
        {"\\..\\secret.txt"},
        {"\\ROMDisk\\link\\secret.txt"},
        {"\\.instrument\\instrument.toml"},
    };
    for (const auto& c : cases) {
        auto r = box.Run(kProbe, {"read", c.path});
        EXPECT_NE(r.exitCode, 0) << c.path;
        EXPECT_EQ(r.out.rfind("error ", 0), 0u) << c.path << ": " << r.out;
        auto w = box.Run(kProbe, {"write", c.path, "changed"});
        EXPECT_NE(w.exitCode, 0) << c.path;
    }
    std::ifstream in(outside / "secret.txt");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "outside");
    std::filesystem::remove_all(outside);
}

std::u16string ReadUtf16(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

TEST_F(ProgramsTest, ChildGetsItsCommandLineExactlyAndItsExitCodeComesBack) {
    // Blanks, quotes, backslashes, shell characters and non-ASCII letters pass untouched.
    const std::string childLine =
        "echo 42  \"two  blanks\" 'single' \\\"x\\\" $HOME `id` ; | & \xC3\xA9\xE6\x97\xA5";
    auto r = box.Run(kProbe, {"spawn", std::string(kProbe) + "|" + childLine});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("wait 0 exit 42 got 1"), std::string::npos) << r.out;
    EXPECT_EQ(ReadUtf16(box.Host("ROMDisk/echo.bin")),
              u"echo 42  \"two  blanks\" 'single' \\\"x\\\" $HOME `id` ; | & \u00e9\u65e5");

    // The journal has the child's start with the exact command line and its exit code.
    bool seen = false;
    for (auto& e : box.Entries("program_start")) {
        if (e["command_line"] == childLine) {
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    bool exited = false;
    for (auto& e : box.Entries("program_exit")) {
        exited = exited || e["exit_code"] == 42;
    }
    EXPECT_TRUE(exited);
}

TEST_F(ProgramsTest, StartingAMissingProgramFails) {
    auto r = box.Run(kProbe, {"spawn", "\\Windows\\missing.exe|x"});
    EXPECT_EQ(r.out, "error 2\n");
}

} // namespace
