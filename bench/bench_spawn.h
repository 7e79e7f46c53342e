// Starting the built programs from a benchmark.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env = {"INSTRUMENT_FRONTEND=headless"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("INSTRUMENT_FRONTEND=", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace bench
