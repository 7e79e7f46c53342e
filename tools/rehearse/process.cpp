#include "tools/rehearse/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace rehearse {

std::shared_mutex& ProgramStartLock() {
    static std::shared_mutex lock;
    return lock;
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
               int errFd, std::chrono::seconds limit, std::string* out,
               const std::function<void(pid_t)>& poll) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& change : env) {
            replaced = replaced ||
                       entry.compare(0, change.find('=') + 1, change, 0, change.find('=') + 1) == 0;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (out != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out != nullptr ? pipeFds[1] : outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = 0;
    const int rc = [&] {
        std::shared_lock starting(ProgramStartLock());
        return posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    }();
    posix_spawn_file_actions_destroy(&actions);
    if (out != nullptr) {
        close(pipeFds[1]);
    }
    if (rc != 0) {
        if (out != nullptr) {
            close(pipeFds[0]);
        }
        const std::string what =
            "rehearse: cannot start " + args[0] + ": " + std::strerror(rc) + "\n";
        (void)!write(errFd, what.data(), what.size());
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool overrun = false;
    int status = 0;
    for (;;) {
        if (out != nullptr && pipeFds[0] >= 0) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[65536];
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n > 0) {
                    out->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(pipeFds[0]);
                    pipeFds[0] = -1;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            overrun = true;
        } else if (poll) {
            poll(pid);
        }
    }
    while (out != nullptr && pipeFds[0] >= 0) {
        char buffer[65536];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            out->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(pipeFds[0]);
            pipeFds[0] = -1;
        }
    }
    if (overrun) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace rehearse
