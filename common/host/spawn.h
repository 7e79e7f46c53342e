// Starting a host program from the host side (tests, benchmarks, tools): argv without a shell,
// an environment derived from this process's, standard streams from /dev/null, a descriptor of
// ours or a pipe that we read, and waiting for its end with a time-out.
//
// Descriptor hygiene: the program gets 0, 1 and 2 and the descriptors named in keepFds (under
// their own numbers), nothing else of ours: every other descriptor is close-on-exec in the child
// whatever its flags here, so that a pipe or socket another thread opens meanwhile never leaks
// into it (and a pipe's reader still sees its end when the program ends).
#pragma once

#include "host/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace host {

// Where one standard stream of the program goes.
struct Stream {
    enum class Kind {
        Inherit, // ours
        Null,    // /dev/null
        Fd,      // the descriptor fd of ours
        Capture, // a pipe whose reading end the starter gets
        ToOut,   // (stderr only) wherever stdout goes, the same pipe when it is captured
    };
    Kind kind = Kind::Inherit;
    int fd = -1;

    static Stream Inherit() { return {}; }
    static Stream Null() { return {Kind::Null}; }
    // fd < 0 stands for /dev/null, as the callers that take an optional descriptor want it.
    static Stream Fd(int fd) { return fd < 0 ? Null() : Stream{Kind::Fd, fd}; }
    static Stream Capture() { return {Kind::Capture}; }
    static Stream ToOut() { return {Kind::ToOut}; }
};

struct SpawnOptions {
    // argv[0] is the program unless `program` names it (a program that runs under another
    // name); without a slash it is searched on PATH when searchPath is set.
    std::vector<std::string> argv;
    std::string program;
    bool searchPath = false;
    // The environment: this process's (none when emptyEnvironment), without the variables
    // named in dropVariables and those that setVariables sets, then setVariables ("K=V"; an
    // entry without "=" only drops K).
    bool emptyEnvironment = false;
    std::vector<std::string> dropVariables;
    std::vector<std::string> setVariables;
    Stream in, out, err;
    // Descriptors of ours the program gets under the same numbers.
    std::vector<int> keepFds;
};

// A started program: its pid (-1 when it could not start, error then tells why as an errno
// value) and the reading ends of the captured streams (out also carries stderr for ToOut).
struct Started {
    pid_t pid = -1;
    int error = 0;
    UniqueFd out;
    UniqueFd err;
    explicit operator bool() const { return pid > 0; }
};

namespace spawn_detail {

inline std::string_view NameOf(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

inline std::vector<std::string> Environment(const SpawnOptions& o) {
    std::vector<std::string> out;
    if (!o.emptyEnvironment) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view name = NameOf(*e);
            bool dropped = false;
            for (const auto& d : o.dropVariables) {
                dropped = dropped || name == d;
            }
            for (const auto& s : o.setVariables) {
                dropped = dropped || name == NameOf(s);
            }
            if (!dropped) {
                out.emplace_back(*e);
            }
        }
    }
    for (const auto& s : o.setVariables) {
        if (s.find('=') != std::string::npos) {
            out.push_back(s);
        }
    }
    return out;
}

// The program's path: as given when it has a slash or no search is asked for, else the first
// executable of that name on PATH (empty when there is none).
inline std::string Resolve(const std::string& program, bool search) {
    if (!search || program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// In the child: moves `from` to `to` (which then stays open across exec); false on failure.
inline bool Place(int from, int to) {
    if (from == to) {
        return ::fcntl(to, F_SETFD, 0) == 0;
    }
    return ::dup2(from, to) == to;
}

} // namespace spawn_detail

// Starts the program; does not wait.
inline Started Spawn(const SpawnOptions& o) {
    Started started;
    if (o.argv.empty()) {
        started.error = EINVAL;
        return started;
    }
    const std::string path =
        spawn_detail::Resolve(o.program.empty() ? o.argv[0] : o.program, o.searchPath);
    if (path.empty()) {
        started.error = ENOENT;
        return started;
    }
    std::vector<std::string> args = o.argv;
    std::vector<std::string> env = spawn_detail::Environment(o);
    std::vector<char*> argp = spawn_detail::Pointers(args);
    std::vector<char*> envp = spawn_detail::Pointers(env);

    // Every descriptor made here is close-on-exec; the child places what it needs.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    UniqueFd outRead, outWrite, errRead, errWrite;
    auto makePipe = [](UniqueFd& read, UniqueFd& write) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read.Reset(fds[0]);
        write.Reset(fds[1]);
        return true;
    };
    // The child writes its errno here when exec fails; the pipe's end at exec tells success.
    UniqueFd reportRead, reportWrite;
    if (!null || !makePipe(reportRead, reportWrite) ||
        (o.out.kind == Stream::Kind::Capture && !makePipe(outRead, outWrite)) ||
        (o.err.kind == Stream::Kind::Capture && !makePipe(errRead, errWrite))) {
        started.error = errno;
        return started;
    }
    // The descriptor each standard stream takes in the child, -1 to keep ours.
    auto source = [&](const Stream& s, int capture) {
        switch (s.kind) {
        case Stream::Kind::Null:
            return null.Get();
        case Stream::Kind::Fd:
            return s.fd;
        case Stream::Kind::Capture:
            return capture;
        default:
            return -1;
        }
    };
    const int inFrom = source(o.in, -1);
    const int outFrom = source(o.out, outWrite.Get());
    const int errFrom = o.err.kind == Stream::Kind::ToOut ? (outFrom >= 0 ? outFrom : 1)
                                                          : source(o.err, errWrite.Get());

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. A source that is itself 0, 1 or 2 is
        // moved out of the way first, so that placing one stream does not overwrite another.
        int from[3] = {inFrom, outFrom, errFrom};
        for (int i = 0; i < 3; ++i) {
            if (from[i] >= 0 && from[i] <= 2 && from[i] != i) {
                from[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 3);
            }
        }
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            ok = from[i] < 0 || spawn_detail::Place(from[i], i);
        }
        // Everything above 2 goes at exec but what the caller passes on.
        if (ok && ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
            const long limit = ::sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        for (int fd : o.keepFds) {
            ok = ok && ::fcntl(fd, F_SETFD, 0) == 0;
        }
        if (ok) {
            ::execve(path.c_str(), argp.data(), envp.data());
        }
        const int error = errno;
        [[maybe_unused]] ssize_t written = ::write(reportWrite.Get(), &error, sizeof error);
        ::_exit(127);
    }
    if (pid < 0) {
        started.error = errno;
        return started;
    }
    reportWrite.Reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportRead.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        // exec failed: the child is gone, reap it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        started.error = error;
        return started;
    }
    started.pid = pid;
    started.out = std::move(outRead);
    started.err = std::move(errRead);
    return started;
}

// The exit code of a status: the program's own, or 128 + the signal that ended it.
inline int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the program's end and reaps it: its exit code (ExitCode), -1 when pid is not our
// child.
inline int WaitExit(pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid ? ExitCode(status) : -1;
}

// Waits up to `timeout` for the program's end and reaps it then: its exit code, nullopt when it
// still runs (or pid is not our child).
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return ExitCode(status);
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // The pidfd becomes readable at the end; without one, look again in 10 ms.
        if (handle) {
            pollfd p{handle.Get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
        }
    }
}

// Ends the program with SIGKILL and reaps it: its exit code.
inline int KillAndWait(pid_t pid) {
    ::kill(pid, SIGKILL);
    return WaitExit(pid);
}

struct RunResult {
    int error = 0;         // errno value when the program could not start (exitCode then -1)
    int exitCode = -1;     // ExitCode
    bool timedOut = false; // killed when the time was up
    std::string out;       // what it wrote to captured streams
    std::string err;
};

// Starts the program, gathers its captured streams until they end and waits for its end; kills
// it when `timeout` passes first.
inline RunResult Run(const SpawnOptions& o, std::chrono::milliseconds timeout) {
    RunResult result;
    Started started = Spawn(o);
    if (!started) {
        result.error = started.error;
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{started.out.Get(), POLLIN, 0}, {started.err.Get(), POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    for (;;) {
        const int open = (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0);
        if (open == 0) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            ::kill(started.pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                }
            }
        }
    }
    started.out.Reset();
    started.err.Reset();
    if (!result.timedOut) {
        // The streams ended; the program may still run (it closed them, or captures none).
        if (auto code = WaitExit(started.pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()))) {
            result.exitCode = *code;
            return result;
        }
        ::kill(started.pid, SIGKILL);
        result.timedOut = true;
    }
    result.exitCode = WaitExit(started.pid);
    return result;
}

} // namespace host
