// Start-up of a program built on the application framework: connect to the instrument, then
// run the application object's InitInstance. The message loop is entered only when
// InitInstance succeeds, and the launcher never lets it.
#include "ce/framework.h"
#include "core/runtime.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* name = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    name = name != nullptr ? name + 1 : (argc > 0 ? argv[0] : "program");
    if (!ce_internal::Boot(name)) {
        return 2;
    }
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        std::fprintf(stderr, "%s: no application object\n", name);
        return 2;
    }
    app->InitInstance();
    int exitCode = app->ExitInstance();
    ce_internal::ReportExitCode(static_cast<std::uint32_t>(exitCode));
    return exitCode;
}
