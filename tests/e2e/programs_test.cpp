// Programs on one instrument: shared files whatever the case of names, paths that try to
// leave the root, program starts with exact command lines and exit codes.
#include "instrument/link/kernel_objects_reap.h"
#include "support/instrument_fixture.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <vector>

using testing_support::Instrument;

namespace {

const char* kProbe = "\\Windows\\probe.exe";
const char* kExitCode = "\\Windows\\exitcode.exe";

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

// The last program_exit entry of the program at path.
instrument::Json LastExit(const Instrument& box, const std::string& path) {
    instrument::Json last;
    for (auto& e : box.Entries("program_exit")) {
        if (e["path"] == path) {
            last = e;
        }
    }
    return last;
}

TEST_F(ProgramsTest, WholeExitCodesReachParentJournalAndRun) {
    box.Install("exitcode", "Windows/exitcode.exe");
    const std::uint32_t kCodes[] = {0, 2, 255, 256, 258, 300, 0x7FFFFFFF, 0xFFFFFFFF};
    struct Case {
        std::string line;   // the command line of exitcode.exe
        std::uint32_t code; // what GetExitCodeProcess and the journal give
        int runStatus;      // the exit status of `instrument run` with it as the program
        std::optional<int> signal;
    };
    std::vector<Case> cases;
    for (std::uint32_t code : kCodes) {
        int status = code > 255 ? 255 : static_cast<int>(code);
        cases.push_back({std::to_string(code), code, status, std::nullopt});
        cases.push_back({"exit " + std::to_string(code), code, status, std::nullopt});
    }
    cases.push_back({"kill", ce_reap::kAbnormalEndExitCode, 128 + 9, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Started by a program, which waits for it and reads its exit code.
        auto r = box.Run(kProbe, {"spawn", std::string(kExitCode) + "|" + c.line});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "wait 0 exit " + std::to_string(c.code) + " got 1\n") << r.err;
        instrument::Json exit = LastExit(box, kExitCode);
        EXPECT_EQ(exit.value("exit_code", std::uint64_t{1} << 40), c.code) << exit.dump();
        EXPECT_EQ(exit.contains("signal"), c.signal.has_value()) << exit.dump();
        if (c.signal) {
            EXPECT_EQ(exit.value("signal", 0), *c.signal) << exit.dump();
        }

        // Started by the operator: the run's own exit status.
        r = box.Run(kExitCode, {c.line});
        EXPECT_EQ(r.exitCode, c.runStatus) << r.err;
        exit = LastExit(box, kExitCode);
        EXPECT_EQ(exit.value("exit_code", std::uint64_t{1} << 40), c.code) << exit.dump();
    }
}

TEST_F(ProgramsTest, StartingAMissingProgramFails) {
    auto r = box.Run(kProbe, {"spawn", "\\Windows\\missing.exe|x"});
    EXPECT_EQ(r.out, "error 2\n");
}

// Whatever keeps a program from starting, the journal names the program and the error that
// CreateProcessW gave its caller.
TEST_F(ProgramsTest, AProgramThatCannotStartIsJournalledWithItsPathAndTheError) {
    std::filesystem::create_directories(box.Host("ROMDisk/Data"));
    std::ofstream(box.Host("ROMDisk/Data/notes.txt")) << "not a program";
    struct Case {
        const char* path;
        std::uint32_t error;
    } cases[] = {
        {"\\Windows\\missing.exe", 2},
        {"\\NoFolder\\x.exe", 3},
        {"x.exe", 123},
        {"\\ROMDisk\\Data", 5},
        {"\\ROMDisk\\Data\\notes.txt", 193},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = box.Run(kProbe, {"spawn", std::string(c.path) + "|/a b"});
        EXPECT_EQ(r.out, "error " + std::to_string(c.error) + "\n");
        auto failed = box.Entries("program_start_failed");
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(failed.back().value("path", ""), c.path);
        EXPECT_EQ(failed.back().value("command_line", ""), "/a b");
        EXPECT_EQ(failed.back().value("last_error", 0u), c.error);
    }
    EXPECT_EQ(box.Entries("program_start_failed").size(), std::size(cases));
}

} // namespace

namespace {

// `instrument run` with a program it cannot start names the program and the reason, and
// starts nothing.
TEST_F(ProgramsTest, ARunThatCannotStartSaysWhy) {
    std::filesystem::create_directories(box.Host("ROMDisk/Data"));
    std::ofstream(box.Host("ROMDisk/Data/notes.txt")) << "not a program";
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"\\Windows\\x.exe", "cannot start '\\Windows\\x.exe': the file does not exist (error 2)"},
        {"\\NoFolder\\x.exe",
         "cannot start '\\NoFolder\\x.exe': its folder does not exist (error 3)"},
        {"x.exe", "cannot start 'x.exe': the name is not valid (error 123)"},
        {"\\ROMDisk\\Data", "cannot start '\\ROMDisk\\Data': access is denied"},
        {"\\ROMDisk\\Data\\notes.txt",
         "cannot start '\\ROMDisk\\Data\\notes.txt': the file is not a program (error 193)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = box.Run(c.path);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(std::string("instrument: ") + c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(box.Entries("program_start").empty());
}

} // namespace
