// The real window under Xvfb: the launcher's dialog with its caption, log and progress bar,
// rendered by the window front end; the picture stays in the build folder (screenshots/).
#include "support/instrument_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using testing_support::BinDir;
using testing_support::RunHost;

std::filesystem::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// An X server of its own on a display number it picks itself (-displayfd), ended with the
// test.
class Xvfb {
  public:
    explicit Xvfb(const std::filesystem::path& program) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {program.string(), "-displayfd", fd,   "-screen", "0",
                                         "480x640x24",     "-nolisten",  "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        // The server writes its display number when it is ready for clients.
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pollfd p{fds[0], POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (poll(&p, 1, 200) > 0) {
                char buffer[32];
                ssize_t n = read(fds[0], buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                number.append(buffer, static_cast<std::size_t>(n));
            }
        }
        close(fds[0]);
        if (auto end = number.find('\n'); end != std::string::npos) {
            display_ = ":" + number.substr(0, end);
        }
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& Display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

std::vector<instrument::Json> JsonLines(const std::string& out) {
    std::vector<instrument::Json> lines;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto parsed = instrument::Json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) {
            lines.push_back(parsed);
        }
    }
    return lines;
}

TEST(WindowGui, LauncherDialogShowsCaptionLogAndProgressUnderXvfb) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the Qt libraries are not built for ThreadSanitizer";
#endif
    std::filesystem::path shot = BinDir() / "window_shot";
    if (!std::filesystem::exists(shot)) {
        GTEST_SKIP() << "built without Qt 6 Widgets (qt6-base-dev): no window front end";
    }
    std::filesystem::path xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) {
        GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    }
    Xvfb server(xvfb);
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";

    std::filesystem::path folder = BinDir().parent_path() / "screenshots";
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder / "launcher_dialog.png");
    auto run = RunHost({shot.string(), folder.string()},
                       {"DISPLAY=" + server.Display(), "INSTRUMENT_FRONTEND=window",
                        "QT_QPA_PLATFORM", "WAYLAND_DISPLAY",
                        // Qt's own allocations outlive the program
                        "ASAN_OPTIONS=detect_leaks=0"},
                       60);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(std::filesystem::exists(folder / "launcher_dialog.png"));

    std::vector<std::string> captions;
    std::string log;
    bool ended = false;
    instrument::Json check;
    for (const auto& entry : JsonLines(run.out)) {
        std::string kind = entry.value("kind", "");
        if (kind == "caption") {
            captions.push_back(entry["text"]);
        } else if (kind == "log") {
            log += entry["text"].get<std::string>();
        } else if (kind == "dialog_end") {
            ended = entry["result"] == 1;
        } else if (kind == "check") {
            check = entry;
        }
    }
    EXPECT_EQ(captions, (std::vector<std::string>{"Setup", "Setup Launcher   Version 3.55"}));
    EXPECT_EQ(log, "Checking the file format...End\r\nSetup for Installer...End\r\n"
                   "Setting tool...End\r\nChecking Product...");
    EXPECT_TRUE(ended);
    ASSERT_TRUE(check.is_object()) << run.out;
    EXPECT_TRUE(check["caption_blue"].get<bool>());
    EXPECT_NEAR(check["bar_fraction"].get<double>(), 0.425, 0.04);
}

} // namespace
