#include "window/terminal_input.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ce_internal {
namespace {

struct Input {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> waiting; // answers read and not yet taken
    bool ended = false;
    bool started = false;
    int readers = 0;
    std::function<void()> enter;
    int wake[2] = {-1, -1}; // makes the reader look at `readers` and `enter` again
};

Input& TerminalInputState() {
    static Input* input = new Input; // the reader thread may outlive everything else
    return *input;
}

// ---- Single keys on a terminal ----
// The settings before the switch, for the exit paths; written only while keyMode is 0. The
// switches happen under Input::lock.
termios savedSettings{};
std::atomic<int> keyMode{0}; // lock-free, so the signal handlers may use it
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[4];

void RestoreTerminal() {
    if (keyMode.exchange(0) != 0) {
        ::tcsetattr(0, TCSANOW, &savedSettings);
    }
}

// The terminal gets its settings back, then the signal does what it did before.
void OnEndingSignal(int signal) {
    int saved = errno;
    RestoreTerminal();
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] == signal) {
            ::sigaction(signal, &previousActions[i], nullptr);
        }
    }
    ::raise(signal); // delivered once this handler returns
    errno = saved;
}

void InstallRestorers() {
    std::atexit(RestoreTerminal);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = OnEndingSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]);
        if (previousActions[i].sa_handler != SIG_IGN) { // a signal ignored stays ignored
            ::sigaction(kEndingSignals[i], &action, nullptr);
        }
    }
}

void EnterKeyMode() {
    if (keyMode.load() != 0) {
        return;
    }
    static const bool installed = (InstallRestorers(), true);
    (void)installed;
    termios settings{};
    if (::tcgetattr(0, &settings) != 0) {
        return;
    }
    savedSettings = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    keyMode.store(1);
    // Keys typed before the question was shown do not answer it.
    ::tcsetattr(0, TCSAFLUSH, &settings);
}

// ---- The reader ----

void Wake(Input& in) {
    if (in.wake[1] >= 0) {
        char c = 0;
        (void)!::write(in.wake[1], &c, 1);
    }
}

// Hands the answers to the waiting readers, the Enter action, or the queue.
void Deliver(Input& in, std::deque<std::string> answers, bool terminal) {
    std::unique_lock lock(in.lock);
    while (!answers.empty()) {
        std::string answer = std::move(answers.front());
        answers.pop_front();
        if (in.readers > static_cast<int>(in.waiting.size())) {
            in.waiting.push_back(std::move(answer));
            in.changed.notify_all();
        } else if (in.enter && answer.empty()) {
            std::function<void()> action = in.enter;
            lock.unlock();
            action();
            lock.lock();
        } else if (!terminal) {
            in.waiting.push_back(std::move(answer)); // a line for a later question
        }
    }
}

void ReadLoop() {
    Input& in = TerminalInputState();
    const bool terminal = ::isatty(0) != 0;
    std::string line; // an unfinished line of input that is no terminal
    for (;;) {
        {
            std::unique_lock lock(in.lock);
            if (in.readers == 0 && !in.enter) {
                RestoreTerminal();
                if (terminal) {
                    in.waiting.clear();
                }
            }
            in.changed.wait(lock, [&] { return in.readers > 0 || in.enter; });
            if (terminal) {
                EnterKeyMode();
            }
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {in.wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue; // EINTR
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char buffer[64];
            (void)!::read(in.wake[0], buffer, sizeof buffer);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[256];
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            std::lock_guard guard(in.lock);
            RestoreTerminal();
            in.ended = true;
            in.changed.notify_all();
            return;
        }
        std::deque<std::string> answers;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (terminal) {
                if (c == '\033') {
                    break; // a function key's sequence: no answer
                }
                if (c == '\r' || c == '\n') {
                    answers.emplace_back();
                } else if (static_cast<unsigned char>(c) >= ' ' && c != 127) {
                    answers.emplace_back(1, c);
                }
            } else if (c == '\n') {
                answers.push_back(std::move(line));
                line.clear();
            } else if (c != '\r') {
                line += c;
            }
        }
        Deliver(in, std::move(answers), terminal);
    }
}

void StartLocked(Input& in) {
    if (!in.started) {
        in.started = true;
        if (::pipe2(in.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            in.wake[0] = in.wake[1] = -1;
        }
        std::thread(ReadLoop).detach();
    }
}

} // namespace

bool ReadTerminalAnswer(std::string& answer, const std::function<void()>& ask) {
    Input& in = TerminalInputState();
    std::unique_lock lock(in.lock);
    StartLocked(in);
    ++in.readers;
    if (::isatty(0)) {
        EnterKeyMode(); // before the question shows, so that no key is read as a line
    }
    in.changed.notify_all();
    if (ask) {
        lock.unlock();
        ask();
        lock.lock();
    }
    in.changed.wait(lock, [&] { return !in.waiting.empty() || in.ended; });
    --in.readers;
    Wake(in);
    if (in.waiting.empty()) {
        return false;
    }
    answer = std::move(in.waiting.front());
    in.waiting.pop_front();
    return true;
}

void OnTerminalEnter(std::function<void()> action) {
    Input& in = TerminalInputState();
    std::lock_guard guard(in.lock);
    in.enter = std::move(action);
    if (in.enter) {
        in.waiting.clear();
        StartLocked(in);
        if (::isatty(0)) {
            EnterKeyMode();
        }
    }
    in.changed.notify_all();
    Wake(in);
}

} // namespace ce_internal
