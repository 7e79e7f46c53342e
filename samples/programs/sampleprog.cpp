// The stand-in for every program that the sample update package carries: the product check,
// the configuration check, the application installers and setup programs, the OS setup and
// the CPU setup program. What one run does is set without rebuilding it, from three layers,
// each overriding the one before:
//   1. built-in defaults by program name (the CPU setup program reports its success);
//   2. "<program>.toml" beside the program, as its packed folder brings it
//      (e.g. "\ROMDisk2\Temp\SetupKVR\App\SetupMain.toml");
//   3. the table [NAME] of "\ROMDisk\samples.toml", which a rehearsal or a test writes.
// NAME is the beside file's "name", else the program's file name without ".exe". Keys:
//   name = "stage1-setup"      the program's name for layer 3
//   exit = N                   exit code (default 0)
//   duration_ms = N            time the program takes before it ends
//   set_events = ["NAME", ...] named events it signals before it ends
//   install = "CEPATH"         a file it writes (its folders created), "installed by NAME"
//   wait_forever = true        after its duration, waits on an event nobody sets (a program
//                              that deadlocks: the instrument reports it)
//   restart_after_launcher = true
//                              takes the instrument's restart over: leaves a helper behind
//                              that restarts the instrument once the launcher has closed
#include "ce/kernel.h"
#include "ce/sync.h"
#include "ce/winmain.h"
#include "channels/device_port.h"
#include "wire/gio.h"
#include "wire/names.h"

#include <optional>
#include <string>
#include <toml++/toml.h>
#include <vector>

namespace {

constexpr const char16_t* kOverrides = u"\\ROMDisk\\samples.toml";
constexpr const char16_t* kRestartVerb = u"/restart-after-launcher";
// The event of the launcher's status queue: it exists exactly as long as the launcher runs.
constexpr const char16_t* kLauncherEvent = names::kStatusQueueEvent;
constexpr DWORD kRestartWaitLimitMs = 120000;
// The queue goes with the launcher's dialog, a moment before its process ends.
constexpr DWORD kLauncherEndMs = 1000;

std::string Narrow(const std::u16string& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::u16string Widen(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::u16string out(static_cast<std::size_t>(size), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::u16string& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(f);
    return bytes;
}

// A TOML file of the instrument; an unreadable or malformed one counts as empty, so that a
// damaged setting never stops the package's program from ending.
toml::table ReadSettings(const std::u16string& path) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
        return {};
    }
    try {
        return toml::parse(*text);
    } catch (const toml::parse_error&) {
        return {};
    }
}

struct Behaviour {
    std::string name;
    int exitCode = 0;
    DWORD durationMs = 0;
    std::vector<std::string> events;
    std::string install;
    bool restartAfterLauncher = false;
    bool waitForever = false;

    void Apply(const toml::table& t) {
        exitCode = t["exit"].value_or(exitCode);
        durationMs = t["duration_ms"].value_or(durationMs);
        if (const toml::array* list = t["set_events"].as_array()) {
            events.clear();
            for (const toml::node& e : *list) {
                if (auto s = e.value<std::string>()) {
                    events.push_back(*s);
                }
            }
        }
        install = t["install"].value_or(install);
        restartAfterLauncher = t["restart_after_launcher"].value_or(restartAfterLauncher);
        waitForever = t["wait_forever"].value_or(waitForever);
    }
};

Behaviour LoadBehaviour(const std::u16string& modulePath) {
    const std::size_t slash = modulePath.rfind(u'\\');
    std::u16string stem = modulePath.substr(slash == std::u16string::npos ? 0 : slash + 1);
    std::u16string besideBase = modulePath;
    const std::size_t dot = stem.rfind(u'.');
    if (dot != std::u16string::npos) {
        besideBase.resize(besideBase.size() - (stem.size() - dot));
        stem.resize(dot);
    }
    Behaviour b;
    b.name = Narrow(stem);
    if (b.name == "Setupmrltcpu") {
        b.events = {Narrow(names::kChildSuccessEvent)};
    }
    toml::table beside = ReadSettings(besideBase + u".toml");
    b.name = beside["name"].value_or(b.name);
    b.Apply(beside);
    toml::table overrides = ReadSettings(kOverrides);
    if (const toml::table* own = overrides[b.name].as_table()) {
        b.Apply(*own);
    }
    return b;
}

void SignalEvent(const std::string& name) {
    std::u16string wide = Widen(name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    if (event != nullptr) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// Flushes the folder that holds path (its name there goes to the disk).
void FlushFolderOf(const std::u16string& path) {
    const std::size_t cut = path.rfind(u'\\');
    const std::u16string folder = cut == 0 ? u"\\" : path.substr(0, cut);
    HANDLE h = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(h);
        CloseHandle(h);
    }
}

// Creates the folders of path's parent, then the file; what it installs is on the disk when
// it returns, names and bytes.
void Install(const std::string& cePath, const std::string& name) {
    std::u16string path = Widen(cePath);
    for (std::size_t i = path.find(u'\\', 1); i != std::u16string::npos;
         i = path.find(u'\\', i + 1)) {
        if (CreateDirectoryW(path.substr(0, i).c_str(), nullptr)) {
            FlushFolderOf(path.substr(0, i));
        }
    }
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return;
    }
    std::string text = "installed by " + name + "\r\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    FlushFileBuffers(f);
    CloseHandle(f);
    FlushFolderOf(path);
}

// Starts this program again as the helper that restarts the instrument.
void LeaveRestarter(const std::u16string& modulePath) {
    PROCESS_INFORMATION info{};
    if (CreateProcessW(modulePath.c_str(), kRestartVerb, nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, nullptr, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
}

// The helper: waits until the launcher's queue event is gone, gives the launcher a moment to
// end its process, then restarts the instrument.
int RestartAfterLauncher() {
    for (DWORD waited = 0; waited < kRestartWaitLimitMs; waited += 100) {
        HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, kLauncherEvent);
        if (event == nullptr) {
            Sleep(kLauncherEndMs);
            return GioSendValue(IOCTL_GIO_COMMAND, kGioRestart) ? 0 : 1;
        }
        CloseHandle(event);
        Sleep(100);
    }
    return 1;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    if (commandLine != nullptr && std::u16string(commandLine) == kRestartVerb) {
        return RestartAfterLauncher();
    }
    WCHAR module[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 1;
    }
    const std::u16string modulePath(module, length);
    Behaviour b = LoadBehaviour(modulePath);
    if (b.durationMs > 0) {
        Sleep(b.durationMs);
    }
    if (b.waitForever) {
        // An event of its own, which no other program can open: nothing ever sets it.
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (never != nullptr) {
            WaitForSingleObject(never, INFINITE);
            CloseHandle(never);
        }
    }
    if (!b.install.empty()) {
        Install(b.install, b.name);
    }
    for (const std::string& name : b.events) {
        SignalEvent(name);
    }
    if (b.restartAfterLauncher) {
        LeaveRestarter(modulePath);
    }
    return b.exitCode;
}
