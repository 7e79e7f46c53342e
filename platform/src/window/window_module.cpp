#include "window/window_module.h"

#include "core/runtime.h"
#include "window/model.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace ce_internal {
namespace {

namespace fs = std::filesystem;

struct Loaded {
    std::mutex lock;
    bool tried = false;
    const WindowModule* module = nullptr;
    std::string problem;
};

Loaded& WindowModuleLoad() {
    static Loaded* l = new Loaded; // the module stays open until the process ends
    return *l;
}

// Where the module is looked for: the file INSTRUMENT_WINDOW_MODULE names; else beside the
// program's own file (the build's bin folder), then in the folder the build put it in, which
// a copy of the program on the instrument (a staged launcher) finds it in.
std::vector<fs::path> Candidates() {
    if (const char* named = std::getenv(kEnvWindowModule); named != nullptr && *named != 0) {
        return {fs::path(named)};
    }
    std::vector<fs::path> paths;
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        paths.push_back(self.parent_path() / kWindowModuleFile);
    }
#ifdef CEPLATFORM_MODULE_DIR
    fs::path built = fs::path(CEPLATFORM_MODULE_DIR) / kWindowModuleFile;
    if (paths.empty() || built != paths.front()) {
        paths.push_back(built);
    }
#endif
    return paths;
}

void Load(Loaded& l) {
    std::vector<fs::path> candidates = Candidates();
    const fs::path* found = nullptr;
    for (const fs::path& path : candidates) {
        std::error_code error;
        if (fs::is_regular_file(path, error)) {
            found = &path;
            break;
        }
    }
    if (found == nullptr) {
        l.problem = "no " + std::string(kWindowModuleFile) + " at";
        for (const fs::path& path : candidates) {
            l.problem += (&path == &candidates.front() ? " " : " or ") + path.string();
        }
        return;
    }
    // Every symbol now: a module that does not fit the program is refused here, not later.
    void* handle = dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        l.problem = why != nullptr ? why : "cannot open " + found->string();
        return;
    }
    auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, kWindowModuleEntry));
    const WindowModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != kWindowModuleVersion ||
        module->windowSize != sizeof(Window)) {
        l.problem = found->string() + " is not a window front end module of this build";
        dlclose(handle);
        return;
    }
    l.module = module;
}

// The module, loaded on the first call.
const WindowModule* LoadOnce() {
    Loaded& l = WindowModuleLoad();
    std::lock_guard guard(l.lock);
    if (!l.tried) {
        l.tried = true;
        Load(l);
    }
    return l.module;
}

} // namespace

WindowFrontEnd* OpenWindowModule() {
    const WindowModule* module = LoadOnce();
    return module != nullptr ? module->open() : nullptr;
}

bool DrawDialogToFile(HWND dialog, const std::string& pngPath) {
    const WindowModule* module = LoadOnce();
    return module != nullptr && module->drawDialog(dialog, pngPath);
}

bool DrawMessageBoxToFile(LPCWSTR text, LPCWSTR caption, UINT type, const std::string& pngPath,
                          int& width, int& height) {
    const WindowModule* module = LoadOnce();
    return module != nullptr &&
           module->drawMessageBox(text, caption, type, pngPath, &width, &height);
}

std::string WindowModuleProblem() {
    Loaded& l = WindowModuleLoad();
    std::lock_guard guard(l.lock);
    return l.problem;
}

const WindowModule* LoadedWindowModule() {
    Loaded& l = WindowModuleLoad();
    std::lock_guard guard(l.lock);
    return l.module;
}

} // namespace ce_internal

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Qt and the graphics libraries it draws with are not built with ThreadSanitizer: it cannot see
// their own locking, so what their threads do with the memory they allocate is not reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so\n"
           "called_from_lib:libQt6Gui.so\n"
           "called_from_lib:libQt6Widgets.so\n"
           "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}
#endif
#endif

namespace ce_internal {

// Hooks for tests (ce_testing/window_grab.h), answered by the module when it is loaded.
bool GrabWindowToFile(HWND window, const std::string& pngPath) {
    const WindowModule* module = LoadedWindowModule();
    return module != nullptr && module->grabWindow(window, pngPath);
}

bool GrabScreenToFile(const std::string& pngPath) {
    const WindowModule* module = LoadedWindowModule();
    return module != nullptr && module->grabScreen(pngPath);
}

std::string DescribeShownDialog(HWND dialog) {
    const WindowModule* module = LoadedWindowModule();
    return module != nullptr ? module->describeDialog(dialog) : std::string();
}

} // namespace ce_internal
