// The real window under Xvfb: the launcher's dialog with its caption, log and progress bar,
// rendered by the window front end module on the instrument's screen; the pictures stay in the
// build folder (screenshots/). The launcher itself links no Qt: it opens the module only to
// show a window, and without the module it says so once and goes on without a window.
#include "host/spawn.h"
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
#include <iterator>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
        host::SpawnOptions options;
        options.argv = std::move(args);
        options.out = host::Stream::Null();
        options.err = host::Stream::Null();
        options.keepFds = {fds[1]};
        pid_ = host::Spawn(options).pid;
        close(fds[1]);
        if (pid_ < 0) {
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
            host::WaitExit(pid_);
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

// Skips unless the window front end module, window_shot and Xvfb are there.
#define SKIP_WITHOUT_WINDOW_FRONT_END()                                                            \
    do {                                                                                           \
        if (!std::filesystem::exists(BinDir() / "window_shot")) {                                  \
            GTEST_SKIP() << "built without Qt 6 Widgets (qt6-base-dev): no window front end";      \
        }                                                                                          \
        if (FindProgram("Xvfb").empty()) {                                                         \
            GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";                        \
        }                                                                                          \
    } while (false)

std::vector<std::string> WindowEnvironment(const Xvfb& server) {
    return {"DISPLAY=" + server.Display(), "INSTRUMENT_FRONTEND=window", "QT_QPA_PLATFORM",
            "WAYLAND_DISPLAY", "INSTRUMENT_WINDOW_MODULE",
            // Qt's own allocations outlive the program
            "ASAN_OPTIONS=detect_leaks=0"};
}

std::filesystem::path ShotFolder() {
    std::filesystem::path folder = BinDir().parent_path() / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(WindowGui, LauncherDialogShowsCaptionLogAndProgressUnderXvfb) {
#ifdef SETUP_SANITIZED_THREAD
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

namespace {

using instrument::Json;

// Where a text needs more room than its control gives it: empty when everything fits.
std::string Overflows(const Json& layout) {
    std::ostringstream out;
    const Json& screen = layout["screen"];
    const Json& dialog = layout["dialog"];
    // (a dialog of more than the screen's size reaches outside it wherever it is placed)
    if (dialog["x"] < 0 || dialog["y"] < 0 ||
        dialog["x"].get<int>() + dialog["width"].get<int>() > screen["width"].get<int>() ||
        dialog["y"].get<int>() + dialog["height"].get<int>() > screen["height"].get<int>()) {
        out << "the dialog " << dialog.dump() << " reaches outside the screen " << screen.dump()
            << "\n";
    }
    const Json& caption = layout["caption"];
    if (caption["lines"][0]["width"] > caption["room"]["width"]) {
        out << "the caption needs " << caption["lines"][0]["width"] << " pixels of "
            << caption["room"]["width"] << "\n";
    }
    if (caption.contains("ok") &&
        caption["room"]["x"].get<int>() + caption["room"]["width"].get<int>() >
            caption["ok"]["x"].get<int>()) {
        out << "the caption's OK button covers its text\n";
    }
    for (const Json& control : layout["controls"]) {
        for (const Json& line : control["lines"]) {
            if (line["width"] > control["room"]["width"] ||
                line["height"] > control["room"]["height"]) {
                out << "control " << control["id"] << ": '" << line["text"].get<std::string>()
                    << "' needs " << line["width"] << " x " << line["height"] << " of "
                    << control["room"]["width"] << " x " << control["room"]["height"] << "\n";
            }
        }
    }
    return out.str();
}

struct RunCase {
    const char* run;    // tests/gui/runs/RUN.jsonl: a launcher's journal entries
    int dpi;            // of the instrument's screen
    const char* result; // the run's last log line
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.run << " at " << c.dpi << " dpi";
}

class WindowGuiRunTest : public ::testing::TestWithParam<RunCase> {};

// A launcher's run replayed into its dialog as the instrument shows it: the whole dialog on
// the screen, the caption whole beside its OK button, every text of the log and the labels
// within its control, and the result line shown in full.
TEST_P(WindowGuiRunTest, DialogOfTheRunFitsTheScreenAndHoldsItsTexts) {
#ifdef SETUP_SANITIZED_THREAD
    GTEST_SKIP() << "the Qt libraries are not built for ThreadSanitizer";
#endif
    SKIP_WITHOUT_WINDOW_FRONT_END();
    const RunCase& c = GetParam();
    Xvfb server(FindProgram("Xvfb"));
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    std::string name = std::string(c.run) + "_" + std::to_string(c.dpi) + "dpi";
    std::filesystem::path folder = ShotFolder();
    std::filesystem::remove(folder / (name + "_screen.png"));
    std::filesystem::path journal = std::filesystem::path(SETUP_SOURCE_DIR) / "tests/gui/runs" /
                                    (std::string(c.run) + ".jsonl");
    auto run = RunHost({(BinDir() / "window_shot").string(), folder.string(), name,
                        std::to_string(c.dpi), journal.string()},
                       WindowEnvironment(server), 60);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder / (name + "_screen.png")));
    EXPECT_TRUE(std::filesystem::exists(folder / (name + "_dialog.png")));

    Json layout;
    for (const auto& entry : JsonLines(run.out)) {
        if (entry.value("kind", "") == "layout") {
            layout = entry;
        }
    }
    ASSERT_TRUE(layout.is_object()) << run.out;
    // The screen is the one window, which the desktop frames; the dialog lies inside it.
    EXPECT_EQ(layout["screen"], (Json{{"width", 480}, {"height", 640}, {"window", true}}));
    EXPECT_EQ(layout["dialog_is_window"], false);
    EXPECT_EQ(layout["caption"]["text"], "Setup Launcher   Version 3.55");
    EXPECT_EQ(Overflows(layout), "") << layout.dump();

    // The result line is the log's last, and the edit shows it.
    const Json* log = nullptr;
    for (const Json& control : layout["controls"]) {
        if (control["id"] == 1000) {
            log = &control;
        }
    }
    ASSERT_NE(log, nullptr) << layout.dump();
    const Json& lines = (*log)["lines"];
    int last = static_cast<int>(lines.size()) - 1;
    while (last > 0 && lines[last]["text"] == "") {
        --last;
    }
    EXPECT_EQ(lines[last]["text"], c.result);
    int first = (*log)["first_shown_line"];
    EXPECT_GE(last, first);
    EXPECT_LT(last, first + (*log)["shown_lines"].get<int>()) << log->dump();
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowGuiRunTest,
                         ::testing::Values(RunCase{"sample_stage1", 96, "SUCCESS"},
                                           RunCase{"sample_stage1", 120, "SUCCESS"},
                                           RunCase{"sample_stage1", 192, "SUCCESS"},
                                           RunCase{"sample_stage2", 96, "SUCCESS"},
                                           RunCase{"sample_stage2", 120, "SUCCESS"},
                                           RunCase{"failed_product_check", 96, "ERROR"},
                                           RunCase{"failed_product_check", 120, "ERROR"},
                                           RunCase{"failed_product_check", 192, "ERROR"}),
                         [](const ::testing::TestParamInfo<RunCase>& runCase) {
                             return std::string(runCase.param.run) + "_" +
                                    std::to_string(runCase.param.dpi) + "dpi";
                         });

// A dialog moved past the screen's edges is shown where it lies inside the screen.
TEST(WindowGui, DialogMovedOffTheScreenStaysOnIt) {
#ifdef SETUP_SANITIZED_THREAD
    GTEST_SKIP() << "the Qt libraries are not built for ThreadSanitizer";
#endif
    SKIP_WITHOUT_WINDOW_FRONT_END();
    Xvfb server(FindProgram("Xvfb"));
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    struct Case {
        int x, y;
        int shownX, shownY; // the 452 x 360 dialog on the 480 x 640 screen
    } cases[] = {{-50, -30, 0, 0}, {400, 500, 28, 280}, {10, 20, 10, 20}};
    for (const Case& c : cases) {
        std::filesystem::path journal = std::filesystem::temp_directory_path() /
                                        ("moved-" + std::to_string(getpid()) + ".jsonl");
        std::ofstream(journal) << Json{{"kind", "caption"}, {"text", "Setup"}}.dump() << "\n"
                               << Json{{"kind", "move"}, {"x", c.x}, {"y", c.y}}.dump() << "\n";
        auto run = RunHost({(BinDir() / "window_shot").string(), ShotFolder().string(), "moved",
                            "96", journal.string()},
                           WindowEnvironment(server), 60);
        std::filesystem::remove(journal);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        Json layout;
        for (const auto& entry : JsonLines(run.out)) {
            if (entry.value("kind", "") == "layout") {
                layout = entry;
            }
        }
        ASSERT_TRUE(layout.is_object()) << run.out;
        EXPECT_EQ(layout["dialog"],
                  (Json{{"x", c.shownX}, {"y", c.shownY}, {"width", 452}, {"height", 360}}))
            << c.x << ", " << c.y;
    }
}

// Without its module the program says so in one line and shows its dialog without a window.
TEST(WindowGui, MissingModuleWithADisplayFallsBackWithOneLine) {
    SKIP_WITHOUT_WINDOW_FRONT_END();
    Xvfb server(FindProgram("Xvfb"));
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    std::vector<std::string> env = WindowEnvironment(server);
    env.push_back("INSTRUMENT_WINDOW_MODULE=/nonexistent/ceplatform_qt.so");
    auto run = RunHost({(BinDir() / "window_shot").string(), ShotFolder().string()}, env, 60);
    // Headless there is nothing to take a picture of.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string line = "no window front end (no ceplatform_qt.so at "
                             "/nonexistent/ceplatform_qt.so): running headless\n";
    EXPECT_EQ(run.err, line);
    bool ended = false;
    for (const auto& entry : JsonLines(run.out)) {
        ended = ended || entry.value("kind", "") == "dialog_end";
    }
    EXPECT_TRUE(ended) << run.out;
}

// The launcher's staged copy on the internal disk opens the window front end module the build
// put beside the launcher: with a display its dialog is a Qt window.
TEST(WindowGui, StagedLauncherOnTheInstrumentOpensTheModule) {
#ifdef SETUP_SANITIZED_THREAD
    GTEST_SKIP() << "the Qt libraries are not built for ThreadSanitizer";
#endif
    SKIP_WITHOUT_WINDOW_FRONT_END();
    Xvfb server(FindProgram("Xvfb"));
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    // A window front end: the time-out below is real time.
    testing_support::Instrument box{testing_support::Clock::Real};
    box.Install("launcher", "ROMDisk/Temp/SetupKVR/SetupMain.exe");
    // Without a package the run fails and its dialog waits for an OK that nobody presses:
    // the run ends at its time-out.
    testing_support::RunResult run;
    std::thread launcher([&] {
        run = RunHost({(BinDir() / "instrument").string(), "--root", box.Root().string(), "run",
                       "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe", "/NOCONFIRM"},
                      WindowEnvironment(server), 5);
    });
    bool opened = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (!opened && std::chrono::steady_clock::now() < deadline) {
        for (const auto& start : box.Entries("program_start")) {
            std::ifstream maps("/proc/" + std::to_string(start.value("pid", 0)) + "/maps");
            std::string text((std::istreambuf_iterator<char>(maps)),
                             std::istreambuf_iterator<char>());
            opened = opened || text.find("/ceplatform_qt.so") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    launcher.join();
    EXPECT_TRUE(opened) << run.out << run.err;
    EXPECT_EQ(run.err.find("no window front end"), std::string::npos) << run.err;
}

// What a program runs with.
std::string Capture(const std::vector<std::string>& argv) {
    auto run = RunHost(argv);
    return run.exitCode == 0 ? run.out : std::string();
}

// The launcher needs no Qt library to start, and exports every function of the window layer
// that the module takes from the program that opens it.
TEST(WindowGui, LauncherLinksNoQtAndHasWhatTheModuleNeeds) {
    std::filesystem::path module = BinDir() / "ceplatform_qt.so";
    if (!std::filesystem::exists(module)) {
        GTEST_SKIP() << "built without Qt 6 Widgets: no window front end module";
    }
    std::filesystem::path ldd = FindProgram("ldd");
    std::filesystem::path nm = FindProgram("nm");
    if (ldd.empty() || nm.empty()) {
        GTEST_SKIP() << "ldd or nm is not installed";
    }
    std::string launcher = (BinDir() / "launcher").string();
    std::string libraries = Capture({ldd.string(), launcher});
    ASSERT_FALSE(libraries.empty());
    EXPECT_EQ(libraries.find("Qt"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("xcb"), std::string::npos) << libraries;

    // What the launcher exports and the libraries the module needs define; versions apart.
    std::set<std::string> defined;
    auto addDefined = [&](const std::string& file) {
        std::stringstream have(Capture({nm.string(), "-D", "--defined-only", file}));
        for (std::string line; std::getline(have, line);) {
            std::string symbol = line.substr(line.rfind(' ') + 1);
            defined.insert(symbol.substr(0, symbol.find('@')));
        }
    };
    addDefined(launcher);
    std::stringstream needed(Capture({ldd.string(), module.string()}));
    for (std::string line; std::getline(needed, line);) {
        // "name => /path (address)", or "/path (address)" for the dynamic loader
        auto path = line.find("=> /");
        path = path != std::string::npos ? path + 3 : line.find('/');
        if (path != std::string::npos) {
            addDefined(line.substr(path, line.find(" (", path) - path));
        }
    }
    std::stringstream need(Capture({nm.string(), "-D", "--undefined-only", module.string()}));
    std::vector<std::string> missing;
    for (std::string line; std::getline(need, line);) {
        std::string symbol = line.substr(line.rfind(' ') + 1);
        symbol = symbol.substr(0, symbol.find('@'));
        if (line.find(" U ") != std::string::npos && defined.count(symbol) == 0) {
            missing.push_back(symbol);
        }
    }
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

} // namespace
