// Host programs that rehearse starts: the instrument (its runs, summaries and new roots), with
// their output going to a cell's log file, under a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rehearse {

// Starts argv[0] with stdin from /dev/null, stdout to outFd (or a pipe read into *out when out
// is given) and stderr to errFd; the environment is this one's with `env` ("NAME=value") set.
// While it runs, poll() is called every 20 ms and may end it (it returns true after it killed
// the program). Returns the exit status (128 + signal for a signal), or -1 when the program
// could not be started or ran past the limit (then killed).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
               int errFd, std::chrono::seconds limit, std::string* out = nullptr,
               const std::function<void(pid_t)>& poll = {});

// Every start of a program holds this shared until the program runs (posix_spawn returns once
// the child has executed, and so closed its copies of our descriptors); a thread that holds a
// file open for writing that some program will run takes it exclusively, so no child can
// inherit that descriptor and make the file's start fail as in use (ETXTBSY).
std::shared_mutex& ProgramStartLock();

} // namespace rehearse
