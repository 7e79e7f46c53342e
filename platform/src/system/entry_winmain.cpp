#include "ce/kernel.h"
#include "ce/winmain.h"
#include "core/runtime.h"

#include <cstring>

int main(int argc, char** argv) {
    const char* name = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    name = name != nullptr ? name + 1 : (argc > 0 ? argv[0] : "program");
    if (!ce_internal::Boot(name)) {
        return 2;
    }
    int exitCode = WinMain(nullptr, nullptr, GetCommandLineW(), 0);
    ce_internal::ReportExitCode(static_cast<std::uint32_t>(exitCode));
    return exitCode;
}
