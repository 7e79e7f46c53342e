// pclink: the technician's PC end of the launcher's remote-control protocol. It announces
// itself on a serial port ("set_remote", again every second until the launcher answers),
// prints the launcher's log lines and progress as they arrive, and ends with the run's final
// state: 0 for success, 1 for a failure, 2 for a usage error, a port that cannot be opened or
// is lost, or a timeout. With --follow it stays on the line across the instrument's resets and
// follows the runs of a multi-stage update.
#include "host/unique_fd.h"
#include "tools/pclink/pc_messages.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libserialport.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: pclink --port PATH [--follow] [--runs N] [--timeout S] [--json] [--record FILE] "
    "[--codepage 1252|28591|65001]";
constexpr int kBaudRate = 115200;
constexpr int kBarWidth = 30;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "pclink: %s (%s)\n", message.c_str(), kUsage);
    return 2;
}

struct Options {
    std::string port;
    bool follow = false;
    long runs = 0;      // final states to wait for with --follow; 0: until the first failure
    double timeout = 0; // seconds without a byte received; 0: no limit
    bool json = false;
    std::string record;
    pclink::CodePage page = pclink::CodePage::Windows1252;
};

bool ParseNumber(const char* text, double& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && out > 0 && out < 1e7;
}

bool ParseCount(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out > 0;
}

// Empty on success, else what is wrong with the command line.
std::string ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        // "--name=VALUE" is "--name VALUE".
        std::string arg = argv[i];
        std::optional<std::string> given;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != arg.npos) {
            given = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const bool hasValue = given || i + 1 < argc;
        if (given && (arg == "--follow" || arg == "--json")) {
            return arg + " takes no value";
        }
        if (arg == "--follow") {
            o.follow = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--port" || arg == "--runs" || arg == "--timeout" || arg == "--record" ||
                   arg == "--codepage") {
            if (!hasValue) {
                return arg + " needs a value";
            }
            const std::string valueText = given ? *given : argv[++i];
            const char* value = valueText.c_str();
            long number = 0;
            if (arg == "--port") {
                o.port = value;
            } else if (arg == "--record") {
                o.record = value;
            } else if (arg == "--runs") {
                if (!ParseCount(value, o.runs)) {
                    return "--runs needs a positive whole number, not '" + std::string(value) + "'";
                }
                o.follow = true;
            } else if (arg == "--timeout") {
                if (!ParseNumber(value, o.timeout)) {
                    return "--timeout needs a positive number of seconds, not '" +
                           std::string(value) + "'";
                }
            } else if (!ParseCount(value, number) || !pclink::CodePageFromNumber(number, o.page)) {
                return "--codepage knows 1252, 28591 and 65001, not '" + std::string(value) + "'";
            }
        } else {
            return (arg.size() > 1 && arg[0] == '-' ? "unknown option '"
                                                    : "unexpected argument '") +
                   arg + "'";
        }
    }
    if (o.port.empty()) {
        return "--port PATH is required";
    }
    return {};
}

// The serial port, 115200 bit/s 8N1 without flow control. Host serial ports are opened with
// libserialport; a pseudo-terminal (the instrument's .instrument/COM1) is not one it takes
// (no device entry, no modem lines), so a terminal it refuses is set up with termios.
class Port {
  public:
    ~Port() {
        if (sp_ != nullptr) {
            sp_close(sp_);
            sp_free_port(sp_);
        }
    }

    bool Open(const std::string& path, std::string& error) {
        if (OpenSerial(path)) {
            return true;
        }
        std::string serialError = sp_last_error_message() ? sp_last_error_message() : "";
        if (sp_ != nullptr) {
            sp_free_port(sp_);
            sp_ = nullptr;
        }
        own_.Reset(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!own_) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        termios t;
        if (!isatty(own_.Get()) || tcgetattr(own_.Get(), &t) != 0) {
            error = "cannot open " + path + ": not a serial port";
            return false;
        }
        cfmakeraw(&t);
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
        t.c_cflag |= CLOCAL | CREAD | CS8;
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        if (tcsetattr(own_.Get(), TCSANOW, &t) != 0) {
            error = "cannot set up " + path + ": " + std::strerror(errno) +
                    (serialError.empty() ? "" : " (" + serialError + ")");
            return false;
        }
        tcflush(own_.Get(), TCIOFLUSH);
        fd_ = own_.Get();
        return true;
    }

    int Fd() const { return fd_; }

  private:
    bool OpenSerial(const std::string& path) {
        if (sp_get_port_by_name(path.c_str(), &sp_) != SP_OK) {
            sp_ = nullptr;
            return false;
        }
        if (sp_open(sp_, SP_MODE_READ_WRITE) != SP_OK) {
            return false;
        }
        if (sp_set_baudrate(sp_, kBaudRate) != SP_OK || sp_set_bits(sp_, 8) != SP_OK ||
            sp_set_parity(sp_, SP_PARITY_NONE) != SP_OK || sp_set_stopbits(sp_, 1) != SP_OK ||
            sp_set_flowcontrol(sp_, SP_FLOWCONTROL_NONE) != SP_OK ||
            sp_get_port_handle(sp_, &fd_) != SP_OK) {
            sp_close(sp_);
            return false;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        sp_flush(sp_, SP_BUF_BOTH);
        return true;
    }

    sp_port* sp_ = nullptr;
    host::UniqueFd own_;
    int fd_ = -1;
};

// What a person sees: log lines as they complete, an open step line and the progress as one
// live line on a terminal, plain lines otherwise.
class Display {
  public:
    Display(bool terminal, pclink::CodePage page) : terminal_(terminal), page_(page) {}

    void Line(const std::string& text) {
        ClearLive();
        std::printf("%s%s\n", step_.c_str(), Text(text).c_str());
        step_.clear();
        DrawLive();
    }
    void Step(const std::string& text) {
        step_ += Text(text);
        DrawLive();
    }
    void Progress(long value) {
        progress_ = value;
        hasProgress_ = true;
        if (terminal_) {
            DrawLive();
        } else {
            std::printf("progress %s\n", pclink::Percent(value).c_str());
        }
    }
    void Final(long run, bool ok) {
        ClearLive();
        if (!step_.empty()) {
            std::printf("%s\n", step_.c_str());
        }
        step_.clear();
        hasProgress_ = false;
        std::printf("run %ld: %s\n", run, ok ? "ok" : "failed");
    }
    // Before pclink's own notes and its end: the live line is finished.
    void Flush() {
        ClearLive();
        if (!step_.empty()) {
            std::printf("%s\n", step_.c_str());
            step_.clear();
        }
        hasProgress_ = false;
        std::fflush(stdout);
    }

  private:
    std::string Text(const std::string& bytes) const {
        return pclink::ForTerminal(pclink::ToUtf8(bytes, page_));
    }
    void ClearLive() {
        if (terminal_ && live_) {
            std::fputs("\r\033[K", stdout);
            live_ = false;
        }
    }
    void DrawLive() {
        if (!terminal_) {
            return;
        }
        std::string line = step_;
        if (hasProgress_) {
            line += (line.empty() ? "" : " ") + pclink::ProgressBar(progress_, kBarWidth) + " " +
                    pclink::Percent(progress_);
        }
        std::fputs("\r\033[K", stdout);
        std::fputs(line.c_str(), stdout);
        live_ = !line.empty();
        std::fflush(stdout);
    }

    const bool terminal_;
    const pclink::CodePage page_;
    std::string step_; // the open step line, as printed
    bool hasProgress_ = false;
    long progress_ = 0;
    bool live_ = false; // a live line stands on the terminal
};

class Session {
  public:
    Session(const Options& options, int fd, std::FILE* record)
        : o_(options), fd_(fd), record_(record), display_(isatty(STDOUT_FILENO) != 0, o_.page) {}

    int Run() {
        const Clock::time_point start = Clock::now();
        Clock::time_point lastReceived = start;
        nextAnnounce_ = start;
        for (;;) {
            Clock::time_point now = Clock::now();
            if (announcing_ && now >= nextAnnounce_) {
                if (!Announce()) {
                    return Lost();
                }
                nextAnnounce_ = now + std::chrono::seconds(1);
            }
            auto wait = std::chrono::milliseconds(1000);
            if (announcing_) {
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          nextAnnounce_ - now));
            }
            if (o_.timeout > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    lastReceived + std::chrono::duration<double>(o_.timeout) - now);
                if (left.count() <= 0) {
                    display_.Flush();
                    std::fprintf(stderr, "pclink: nothing received for %g s\n", o_.timeout);
                    return 2;
                }
                wait = std::min(wait, left);
            }
            pollfd p{fd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 1)));
            if (ready < 0 && errno != EINTR) {
                return Lost();
            }
            if (ready <= 0) {
                continue;
            }
            if ((p.revents & POLLIN) == 0) {
                return Lost(); // hung up or failed with nothing left to read
            }
            char buffer[4096];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                return Lost();
            }
            lastReceived = Clock::now();
            if (record_ != nullptr) {
                std::fwrite(buffer, 1, static_cast<std::size_t>(n), record_);
                std::fflush(record_);
            }
            pclink::Assembly a = pclink::Assemble(
                rest_, discarding_, std::string_view(buffer, static_cast<std::size_t>(n)));
            rest_ = std::move(a.rest);
            discarding_ = a.discarding;
            const double seconds = std::chrono::duration<double>(lastReceived - start).count();
            for (const pclink::Message& m : a.messages) {
                if (int code = Handle(m, seconds); code >= 0) {
                    display_.Flush();
                    return code;
                }
            }
        }
    }

  private:
    // Writes the announcement; false when the port is gone. A full output queue only skips
    // this announcement.
    bool Announce() {
        ssize_t n = write(fd_, pclink::kAnnounce.data(), pclink::kAnnounce.size());
        return n >= 0 || errno == EAGAIN || errno == EINTR;
    }

    int Lost() {
        display_.Flush();
        std::fprintf(stderr, "pclink: the port %s was lost\n", o_.port.c_str());
        return 2;
    }

    // The exit code once the session is over, else -1.
    int Handle(const pclink::Message& m, double seconds) {
        using pclink::Kind;
        if (o_.json) {
            std::printf("%s\n", pclink::FormatJson(m, o_.page, seconds).c_str());
            std::fflush(stdout);
        }
        switch (m.kind) {
        case Kind::Ok:
            // After a final state the launcher that just ended answers too; only the next
            // run's first message shows that the next launcher has the line.
            if (!afterFinal_) {
                announcing_ = false;
            }
            return -1;
        case Kind::Line:
        case Kind::Step:
        case Kind::Progress:
            if (afterFinal_) {
                afterFinal_ = false;
                announcing_ = false;
            }
            if (!o_.json) {
                if (m.kind == Kind::Line) {
                    display_.Line(m.text);
                } else if (m.kind == Kind::Step) {
                    display_.Step(m.text);
                } else {
                    display_.Progress(m.value);
                }
            }
            return -1;
        case Kind::StatOk:
        case Kind::StatNg: {
            const bool ok = m.kind == Kind::StatOk;
            ++finals_;
            if (!o_.json) {
                display_.Final(finals_, ok);
            }
            if (!ok) {
                return 1;
            }
            if (!o_.follow || (o_.runs > 0 && finals_ >= o_.runs)) {
                return 0;
            }
            // The next run comes after the instrument's reset button: announce until it
            // speaks.
            announcing_ = true;
            afterFinal_ = true;
            nextAnnounce_ = Clock::now();
            display_.Flush();
            std::fprintf(stderr, "pclink: waiting for the next run (reset the instrument)\n");
            return -1;
        }
        case Kind::Unknown:
        case Kind::Overlong:
            if (!o_.json) {
                display_.Flush();
                std::fprintf(stderr, "pclink: %s message ignored: %s\n", pclink::KindName(m.kind),
                             pclink::ForTerminal(pclink::ToUtf8(m.text, o_.page)).c_str());
            }
            return -1;
        }
        return -1;
    }

    const Options& o_;
    const int fd_;
    std::FILE* record_;
    Display display_;
    std::string rest_;
    bool discarding_ = false;
    bool announcing_ = true;
    Clock::time_point nextAnnounce_;
    bool afterFinal_ = false; // a final state came, the next run has not spoken yet
    long finals_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n", kUsage);
            return 0;
        }
    }
    Options options;
    if (std::string error = ParseOptions(argc, argv, options); !error.empty()) {
        return UsageError(error);
    }
    std::FILE* record = nullptr;
    if (!options.record.empty()) {
        record = std::fopen(options.record.c_str(), "wb");
        if (record == nullptr) {
            std::fprintf(stderr, "pclink: cannot write %s: %s\n", options.record.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    int code = 2;
    {
        Port port;
        std::string error;
        if (!port.Open(options.port, error)) {
            std::fprintf(stderr, "pclink: %s\n", error.c_str());
        } else {
            code = Session(options, port.Fd(), record).Run();
        }
    }
    if (record != nullptr) {
        std::fclose(record);
    }
    return code;
}
