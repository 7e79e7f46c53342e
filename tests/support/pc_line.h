// The PC's end of an instrument's serial line (.instrument/COM<n>, a pseudo-terminal), for
// tests that play the PC while a program of the instrument drives the port.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

class PcLine {
  public:
    PcLine() = default;
    ~PcLine() { Close(); }
    PcLine(const PcLine&) = delete;
    PcLine& operator=(const PcLine&) = delete;

    // Opens the published end once the instrument has booted.
    bool Open(const std::filesystem::path& link) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            if (fd_ >= 0) {
                termios t;
                tcgetattr(fd_, &t);
                cfmakeraw(&t);
                tcsetattr(fd_, TCSANOW, &t);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int Fd() const { return fd_; }
    void Send(const std::string& text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Writes all of text, waiting for room as the other end takes it; false when the time is up.
    bool SendAll(const std::string& text, int timeoutMs = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = write(fd_, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
        return done == text.size();
    }
    // Reads exactly size bytes (fewer when the time is up).
    std::string Receive(std::size_t size, int timeoutMs = 20000) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < size) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
            char buffer[4096];
            ssize_t n = read(fd_, buffer, std::min(sizeof(buffer), size - got.size()));
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return got;
    }
    // Everything that arrives until the instrument closes its end of the line (the PC's end
    // hangs up) or the time is up.
    std::string ReceiveUntilHangUp(int timeoutMs = 60000) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                return got;
            }
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return got; // EIO: the other end is closed and everything it gave was read
            }
        }
    }
    // Everything that arrives until the line has been quiet for quietMs.
    std::string ReceiveUntilQuiet(int quietMs) {
        std::string got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0 || (p.revents & POLLIN) == 0) {
                return got;
            }
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
};

// A probe's output (one line a step) as step name -> rest of the line.
inline std::map<std::string, std::string> Steps(const std::string& out) {
    std::map<std::string, std::string> steps;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t blank = line.find(' ');
        steps[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return steps;
}

// The number after "key=" in a step's text; -1 when it is not there.
inline long Field(const std::string& text, const std::string& key) {
    std::size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 1));
}

} // namespace testing_support
