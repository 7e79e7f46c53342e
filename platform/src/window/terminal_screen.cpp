#include "window/terminal_screen.h"

#include "core/runtime.h"
#include "core/text_convert.h"
#include "instrument/link/terminal_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace ce_internal {
namespace {

// What the shared file holds: the owner of the live line and that line's text and status.
struct Record {
    int pid = 0;
    std::string text;
    std::string status;
};

// Splits the file at its first two line feeds: "412\nabc\n50%" gives pid 412, text "abc" and
// status "50%". An empty file leaves pid at 0, which means that nobody owns the line.
Record ReadRecord(int fd) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    Record r;
    auto lineEnd = text.find('\n');
    if (lineEnd == std::string::npos) {
        return r;
    }
    int pid = 0;
    for (std::size_t i = 0; i < lineEnd; ++i) {
        // The limit is tested before the next digit is added, so pid * 10 cannot overflow an int.
        if (text[i] < '0' || text[i] > '9' || pid > 4194304) {
            return r; // not one of ours: nobody owns the line
        }
        pid = pid * 10 + (text[i] - '0');
    }
    r.pid = pid;
    std::string live = text.substr(lineEnd + 1);
    auto statusStart = live.find('\n');
    r.text = live.substr(0, statusStart);
    r.status = statusStart == std::string::npos ? std::string() : live.substr(statusStart + 1);
    return r;
}

void WriteRecord(int fd, const Record& r) {
    std::string text = std::to_string(r.pid) + "\n" + r.text + "\n" + r.status;
    // Cutting the file after the write removes the tail of a longer earlier record, which would
    // otherwise be read as status.
    if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    }
}

bool Alive(int pid) {
    // Signal 0 only tests whether the process exists; EPERM means that it does but may not be
    // signalled from here.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void WriteAll(const std::string& out) {
    // Text still in stdio's buffer must go out before the direct writes below, or it would appear
    // after them.
    std::fflush(stdout);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int Columns() {
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// A change of the terminal's size: the signal handler only writes a byte to a pipe; a
// thread of its own redraws.
int resizePipe[2] = {-1, -1};

void OnResize(int) {
    int saved = errno;
    char c = 0;
    (void)!::write(resizePipe[1], &c, 1);
    // The handler may interrupt code that is about to look at errno.
    errno = saved;
}

void FollowResizes(TerminalScreen& screen) {
    if (::pipe2(resizePipe, O_CLOEXEC) != 0) {
        return;
    }
    ::fcntl(resizePipe[1], F_SETFL, O_NONBLOCK);
    // The detached thread may keep the reference because Get() never deletes the screen. One read
    // takes up to 64 waiting bytes, so a burst of resizes can end in a single redraw.
    std::thread([&screen] {
        for (;;) {
            char buffer[64];
            ssize_t n = ::read(resizePipe[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            screen.Redraw();
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = OnResize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

class FileLock {
  public:
    // A negative descriptor makes the lock a no-op; a wait broken off by a signal is started
    // again.
    explicit FileLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

} // namespace

TerminalScreen& TerminalScreen::Get() {
    static TerminalScreen* screen = [] {
        auto* s = new TerminalScreen; // lives until the process ends: threads draw on it
        if (s->ansi_) {
            FollowResizes(*s);
        }
        return s;
    }();
    return *screen;
}

TerminalScreen::TerminalScreen() : ansi_(::isatty(1) != 0), pid_(static_cast<int>(::getpid())) {
    if (!DeviceRoot().empty()) {
        stateFd_ = ::open((StateDir() / instrument::kTerminalStateFile).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
}

std::string TerminalScreen::Printable(const std::u16string& text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (char16_t c : text) {
        if (c == u'\r') {
            continue;
        }
        if (c == u'\t') {
            shown += u' ';
        } else if ((c < 0x20 && c != u'\n') || (c >= 0x7F && c < 0xA0)) {
            shown += u'\uFFFD';
        } else {
            shown += c;
        }
    }
    return ToUtf8(shown);
}

std::string TerminalScreen::Cut(const std::string& text, int columns) {
    std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    std::size_t cells = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts only bytes that start a UTF-8 character, so a cut never splits one: with 4
        // columns, "añbc" becomes "añb", three cells in four bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (cells == room) {
                return text.substr(0, i);
            }
            ++cells;
        }
    }
    return text;
}

std::string TerminalScreen::Joined(const std::string& text, const std::string& status) {
    return status.empty() ? text : text + "  " + status;
}

namespace {

std::size_t Cells(const std::string& text) {
    std::size_t cells = 0;
    for (char c : text) {
        cells += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return cells;
}

} // namespace

std::string TerminalScreen::LiveLine(const std::string& text, const std::string& status,
                                     int columns) {
    const std::string joined = Joined(text, status);
    if (status.empty() || Cut(joined, columns) == joined) {
        return Cut(joined, columns);
    }
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
    const std::size_t statusCells = Cells(status);
    if (statusCells + 2 < room) {
        // The text gives way; the status (its percentage last) stays whole.
        return Cut(text, static_cast<int>(room - statusCells - 2 + 1)) + "  " + status;
    }
    // Too narrow for the status itself: its end, where the percentage is.
    std::size_t at = 0;
    for (std::size_t skip = statusCells - std::min(room, statusCells); skip > 0; --skip) {
        do {
            ++at;
        } while (at < status.size() && (static_cast<unsigned char>(status[at]) & 0xC0) == 0x80);
    }
    return status.substr(at);
}

void TerminalScreen::Update(Op op, const std::string& lines) {
    std::string out;
    FileLock fileLock(stateFd_);
    Record r = stateFd_ >= 0 ? ReadRecord(stateFd_) : Record{owned_ ? pid_ : 0, drawn_, ""};
    if (r.pid != 0 && r.pid != pid_ && !Alive(r.pid)) {
        r = {};
    }
    if (owned_ && r.pid != pid_) {
        // Another program took the line over; what this one drew stays on the screen.
        kept_ = drawn_;
        owned_ = false;
    }
    std::string printed = lines;
    if (op == Op::Release && !printed.empty() && r.pid != pid_ && !kept_.empty() &&
        kept_.rfind(printed.substr(0, printed.size() - 1), 0) == 0) {
        printed.clear(); // the unfinished line is on the screen already
    }
    const int columns = ansi_ ? Columns() : 0;
    if (op == Op::Take && r.pid != pid_) {
        // The former owner's line stays as a finished one: as it is when it fits, else its
        // text without the progress behind it.
        const std::string former = Joined(r.text, r.status);
        if (ansi_ && r.pid != 0 && Cut(former, columns) == former && !former.empty()) {
            out += "\n";
        } else if (ansi_ && r.pid != 0 && !r.text.empty()) {
            out += "\r\033[K" + r.text + "\n";
        }
        r = {pid_, "", ""};
    } else if (r.pid == 0 && op != Op::Release && (wants_ || prompt_)) {
        r.pid = pid_;
    }
    const bool mine = r.pid == pid_;
    if (!ansi_) {
        out = printed;
    } else if (mine) {
        r.text = op == Op::Release ? std::string() : prompt_ ? *prompt_ : text_;
        r.status = op == Op::Release || prompt_ ? std::string() : status_;
        const std::string live = Joined(r.text, r.status);
        out += "\r\033[K" + printed + LiveLine(r.text, r.status, columns);
        drawn_ = live;
        owned_ = op != Op::Release;
        kept_.clear();
        if (op == Op::Release) {
            r = {};
        }
    } else if (!printed.empty()) {
        out += "\r\033[K" + printed + LiveLine(r.text, r.status, columns);
    }
    if (stateFd_ >= 0 && ansi_) {
        WriteRecord(stateFd_, r);
    }
    WriteAll(out);
}

void TerminalScreen::Show(const std::string& lines, const std::string& text,
                          const std::string& status) {
    std::lock_guard guard(lock_);
    text_ = text;
    status_ = status;
    Update(Op::Show, lines);
}

void TerminalScreen::Take() {
    std::lock_guard guard(lock_);
    wants_ = true;
    Update(Op::Take, "");
}

void TerminalScreen::Release(const std::string& tail) {
    std::lock_guard guard(lock_);
    wants_ = false;
    text_.clear();
    status_.clear();
    // While a prompt is open the line is kept for its question; with wants_ now false, EndPrompt
    // gives it up.
    Update(prompt_ ? Op::Show : Op::Release, tail.empty() ? tail : tail + "\n");
}

void TerminalScreen::BeginPrompt(const std::string& lines, const std::string& question) {
    std::lock_guard guard(lock_);
    prompt_ = question;
    // Without a terminal there is no live line, so the question is printed as plain output and
    // EndPrompt adds only the answer.
    Update(Op::Take, ansi_ ? lines : lines + question);
}

void TerminalScreen::EndPrompt(const std::string& answer) {
    std::lock_guard guard(lock_);
    if (!prompt_) {
        return;
    }
    std::string line = (ansi_ ? *prompt_ : std::string()) + answer + "\n";
    prompt_.reset();
    Update(wants_ ? Op::Show : Op::Release, line);
}

void TerminalScreen::Redraw() {
    std::lock_guard guard(lock_);
    if (ansi_) {
        Update(Op::Redraw, "");
    }
}

} // namespace ce_internal
