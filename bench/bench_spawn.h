// Starting the built programs from a benchmark.
#pragma once

#include "host/spawn.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// The build's program folder; SETUP_BIN_DIR in the environment overrides it.
inline std::filesystem::path BinDir() {
    if (const char* dir = std::getenv("SETUP_BIN_DIR")) {
        return dir;
    }
    return SETUP_BIN_DIR;
}

// Starts argv (searched on PATH when it has no slash) headless, with stdin from `in` and stdout
// to `out` (/dev/null for -1) and stderr to /dev/null; its pid, or -1. The environment is this
// process's without DISPLAY and with INSTRUMENT_FRONTEND=headless in place of any other front
// end, so that nothing it starts reaches for a display.
inline pid_t SpawnHeadless(const std::vector<std::string>& argv, int in = -1, int out = -1) {
    host::SpawnOptions options;
    options.argv = argv;
    options.searchPath = true;
    options.dropVariables = {"DISPLAY"};
    options.setVariables = {"INSTRUMENT_FRONTEND=headless"};
    options.in = host::Stream::Fd(in);
    options.out = host::Stream::Fd(out);
    options.err = host::Stream::Null();
    return host::Spawn(options).pid;
}

} // namespace bench
