#include "serial_ports.h"

#include "instrument/link/requests.h"
#include "wire/error_codes.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace instrument {
namespace {

std::filesystem::path LinkPath(const std::filesystem::path& stateDir, std::uint32_t port) {
    return stateDir / ("COM" + std::to_string(port));
}

// The line's settings at boot: raw bytes, 9600 bit/s, 8 data bits, no parity, one stop bit.
void SetBootSettings(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        return;
    }
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
}

// How long the PC's end may go without reading before the instrument closes its line anyway,
// and how long the instrument waits for it at most.
constexpr auto kPcIdleLimit = std::chrono::seconds(3);
constexpr auto kPcReadLimit = std::chrono::seconds(20);

// Closing the instrument's end of a pseudo-terminal pair hangs up the PC's end, and the hang-up
// discards what the PC has not read yet, where a real line's far end keeps what it received.
// So before it closes, the instrument waits until the PC's end has read what it was given,
// unless nobody holds that end or it stops reading.
void WaitForThePcToRead(int instrumentEnd, const std::string& pcEnd) {
    pollfd p{instrumentEnd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
        return; // the PC's end is not open
    }
    // Opened only to ask what waits there; the PC's end stays open meanwhile anyway.
    host::UniqueFd pc(::open(pcEnd.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pc) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto lastChange = start;
    int last = -1;
    int emptyChecks = 0;
    for (;;) {
        int unread = 0;
        if (ioctl(pc.Get(), FIONREAD, &unread) != 0) {
            return;
        }
        // Bytes beyond what the PC's end holds move in as it reads, by a kernel worker; a poll
        // of that end finishes the worker's move before it answers.
        pollfd in{pc.Get(), POLLIN, 0};
        const bool empty = unread == 0 && poll(&in, 1, 0) == 0;
        emptyChecks = empty ? emptyChecks + 1 : 0;
        if (emptyChecks >= 2) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (unread != last) {
            last = unread;
            lastChange = now;
        } else if (now - lastChange >= kPcIdleLimit) {
            return;
        }
        if (now - start >= kPcReadLimit) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A program that held a port may have ended before its connection's end was served.
bool ConnectionGone(int connection) {
    pollfd p{connection, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

SerialPorts::SerialPorts(std::filesystem::path stateDir, const Config& config,
                         JournalWriter& journal)
    : stateDir_(std::move(stateDir)), config_(config), journal_(journal) {}

SerialPorts::~SerialPorts() {
    for (const Line& line : lines_) {
        if (line.device == "pty") {
            WaitForThePcToRead(line.fd.Get(), line.hostPath);
            std::error_code ec;
            std::filesystem::remove(LinkPath(stateDir_, line.port), ec);
        }
    }
}

bool SerialPorts::OpenLine(Line& line, std::string& error) {
    const std::string com = "COM" + std::to_string(line.port);
    if (line.device != "pty") {
        line.fd.Reset(open(line.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!line.fd) {
            error = com + ": cannot open " + line.device + ": " + std::strerror(errno);
            return false;
        }
        if (!isatty(line.fd.Get())) {
            error = com + ": " + line.device + " is not a tty";
            return false;
        }
        line.hostPath = line.device;
        SetBootSettings(line.fd.Get());
        return true;
    }
    line.fd.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!line.fd || grantpt(line.fd.Get()) != 0 || unlockpt(line.fd.Get()) != 0 ||
        ptsname_r(line.fd.Get(), name, sizeof(name)) != 0) {
        error = com + ": cannot make a pseudo-terminal pair: " + std::strerror(errno);
        return false;
    }
    line.hostPath = name;
    SetBootSettings(line.fd.Get());
    if (!watches_) {
        watches_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    line.watch = inotify_add_watch(watches_.Get(), name, IN_OPEN | IN_CLOSE);
    const std::filesystem::path link = LinkPath(stateDir_, line.port);
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(line.hostPath, link, ec);
    if (ec) {
        error = com + ": cannot publish " + link.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool SerialPorts::Start(std::string& error) {
    for (const SerialPort& port : config_.serialPorts) {
        Line line;
        line.port = port.port;
        line.device = port.device;
        bool opened = OpenLine(line, error);
        if (line.fd) {
            lines_.push_back(std::move(line)); // its link goes with the instrument
        }
        if (!opened) {
            return false;
        }
        const Line& kept = lines_.back();
        Json entry = {{"kind", "serial_port"},
                      {"port", kept.port},
                      {"device", kept.device},
                      {"host_path", kept.hostPath}};
        if (kept.device == "pty") {
            entry["link"] = LinkPath(stateDir_, kept.port).string();
        }
        journal_.Write(std::move(entry));
    }
    return true;
}

void SerialPorts::Release(std::uint32_t port, int connection) {
    std::lock_guard guard(lock_);
    for (Line& line : lines_) {
        if (line.port == port && line.holder == connection) {
            line.holder = -1;
        }
    }
}

void SerialPorts::Serve(int connection, const Json& openRequest) {
    using request::SerialOpen;
    const std::uint32_t port = openRequest.value(SerialOpen::kPort, 0u);
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    int fd = -1;
    {
        std::lock_guard guard(lock_);
        for (Line& line : lines_) {
            if (line.port != port) {
                continue;
            }
            if (line.holder >= 0 && !ConnectionGone(line.holder)) {
                error = ERROR_INVALID_ACCESS; // held by another handle
            } else {
                line.holder = connection;
                fd = line.fd.Get();
                error = ERROR_SUCCESS;
            }
        }
    }
    journal_.Write({{"kind", "device_open"},
                    {"device", openRequest.value(SerialOpen::kDeviceName, "")},
                    {"port", port},
                    {"access", openRequest.value(SerialOpen::kAccess, 0u)},
                    {"pid", openRequest.value(SerialOpen::kPid, 0)},
                    {"result", fd >= 0},
                    {"last_error", error}});
    if (fd < 0) {
        SendMessage(connection, {{request::kOk, false}, {request::kError, error}});
        return;
    }
    // The descriptor is sent while the port is held, so the line stays open meanwhile.
    if (SendMessage(connection, {{request::kOk, true}}, fd)) {
        Json message;
        while (ReceiveMessage(connection, message)) {
            if (MessageFields(message).Text(request::kOp) == request::SerialClose::kName) {
                Release(port, connection);
                SendMessage(connection, {{request::kOk, true}});
                return;
            }
            if (!SendMessage(connection,
                             {{request::kOk, false}, {request::kError, ERROR_NOT_SUPPORTED}})) {
                break;
            }
        }
    }
    Release(port, connection);
}

bool SerialPorts::PcHoldsALine() {
    std::lock_guard guard(lock_);
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; watches_ && (n = read(watches_.Get(), buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            for (Line& line : lines_) {
                if (line.watch == event->wd) {
                    line.pcOpens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                    line.pcOpens -= (event->mask & IN_CLOSE) != 0 ? 1 : 0;
                }
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    for (const Line& line : lines_) {
        // A host tty's far end is out of sight; a pair's, or one that cannot be watched, is
        // held while opened more often than closed.
        if (line.device != "pty" || line.watch < 0 || line.pcOpens > 0) {
            return true;
        }
    }
    return false;
}

} // namespace instrument
