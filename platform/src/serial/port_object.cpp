// The serial port's handle at work: reads and writes with their time-outs, the line settings,
// events and their wait, errors and purges (serial/port_object.h).
#include "serial/port_object.h"

#include "ce/kernel.h"
#include "ce_instrument/journal.h"
#include "core/connection.h"
#include "serial/line_settings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>

namespace ce_internal {
namespace {

// How long WaitCommEvent sleeps at most while instrument time may skip.
constexpr int kSliceMs = 2;

// Without flow control a write waits at most its bytes' time on the wire plus this before what
// the PC's end cannot take is lost. A PC that never reads costs the first write of each run of
// losses this long; the writes after it lose their bytes at once.
constexpr std::uint64_t kLossGraceMs = 5000;

using Clock = std::chrono::steady_clock;

// The driver's receive queue.
constexpr std::size_t kReceiveQueue = 4096;
constexpr DWORD kKnownEvents = 0x01FF;
constexpr DWORD kPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Milliseconds left until a deadline, for poll (-1: none).
int PollTimeout(const Clock::time_point* deadline) {
    if (deadline == nullptr) {
        return -1;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // Round up so that a wait never ends just before its deadline.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

} // namespace

SerialPortObject::SerialPortObject(int tty, int link, unsigned number)
    : tty_(tty), link_(link), number_(number) {
    // The settings a driver starts with that termios does not hold.
    std::memset(&extra_, 0, sizeof(extra_));
    extra_.fDtrControl = DTR_CONTROL_ENABLE;
    extra_.fRtsControl = RTS_CONTROL_ENABLE;
    extra_.fTXContinueOnXoff = 1;
    extra_.XonLim = 512;
    extra_.XoffLim = 128;
}

SerialPortObject::~SerialPortObject() {
    if (lostInRun_ > 0) {
        JournalLost(lostInRun_);
    }
    // The instrument frees the port when it has the close; the reply makes sure a next
    // open finds it free.
    instrument::Json reply;
    if (instrument::SendMessage(
            link_, {{instrument::request::kOp, instrument::request::SerialClose::kName}})) {
        instrument::ReceiveMessage(link_, reply);
    }
    close(link_);
    close(tty_);
}

void SerialPortObject::JournalLost(std::uint64_t bytes) {
    std::uint64_t total = 0;
    {
        std::lock_guard guard(lock_);
        total = lostBytes_;
    }
    Journal({{"kind", "serial_bytes_lost"}, {"port", number_}, {"bytes", bytes}, {"total", total}});
}

bool SerialPortObject::HungUpLocked() {
    pollfd p{tty_, 0, 0};
    hungUp_ = poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    return hungUp_;
}

void SerialPortObject::ReceiveLocked() {
    std::uint8_t chunk[1024];
    while (rx_.size() < kReceiveQueue) {
        std::size_t room = std::min(sizeof(chunk), kReceiveQueue - rx_.size());
        ssize_t n = read(tty_, chunk, room);
        if (n > 0) {
            rx_.insert(rx_.end(), chunk, chunk + n);
            pending_ |= EV_RXCHAR;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EIO) {
            hungUp_ = true;
        }
        return;
    }
}

DWORD SerialPortObject::OutputQueueLocked() {
    int queued = 0;
    return ioctl(tty_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<DWORD>(queued) : 0;
}

void SerialPortObject::CheckTransmittedLocked() {
    if (sending_ && OutputQueueLocked() == 0) {
        sending_ = false;
        pending_ |= EV_TXEMPTY;
    }
}

int SerialPortObject::DrainTimeLocked() {
    termios t;
    DCB dcb{};
    DWORD rate = 9600;
    if (tcgetattr(tty_, &t) == 0) {
        TermiosToDcb(t, dcb);
        rate = dcb.BaudRate != 0 ? dcb.BaudRate : rate;
    }
    std::uint64_t ms = std::uint64_t{OutputQueueLocked()} * 10 * 1000 / rate;
    return static_cast<int>(std::min<std::uint64_t>(ms + 1, 1000));
}

bool SerialPortObject::Read(void* buffer, DWORD size, DWORD& done) {
    std::lock_guard call(readCall_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    done = 0;
    COMMTIMEOUTS t;
    std::uint64_t aborts = 0;
    {
        std::lock_guard guard(lock_);
        t = timeouts_;
        aborts = readAborts_;
    }
    const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                        t.ReadTotalTimeoutConstant == 0;
    // Interval MAXDWORD with both totals MAXDWORD-ish: wait for the first byte, then return.
    const bool firstByte =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    const std::uint64_t total =
        firstByte ? t.ReadTotalTimeoutConstant
                  : std::uint64_t{t.ReadTotalTimeoutMultiplier} * size + t.ReadTotalTimeoutConstant;
    const bool hasTotal =
        firstByte || t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const bool hasInterval = !atOnce && !firstByte && t.ReadIntervalTimeout != 0;
    // The time-outs count instrument time. With time that skips, the read is one of the
    // platform's waits: its deadline lets the time jump to it while every program waits, and
    // it looks at the clock every few ms (a jump does not wake a poll). Bytes end the wait only
    // while a PC holds the line's far end, and time does not skip then.
    const std::uint64_t start = ce_clock::InstrumentClock::NowMs();
    const std::uint64_t totalDeadline = start + total;
    std::uint64_t lastByte = start;
    readWake_.Clear();
    ce_clock::BlockedWait blocked;
    for (;;) {
        std::uint64_t deadline = hasTotal ? totalDeadline : ce_clock::kNoDeadline;
        if (hasInterval && done > 0) {
            deadline = std::min(deadline, lastByte + t.ReadIntervalTimeout);
        }
        blocked.Look(deadline, "ReadFile on a serial port");
        bool hungUp = false;
        {
            std::lock_guard guard(lock_);
            ReceiveLocked();
            const DWORD before = done;
            while (done < size && !rx_.empty()) {
                DWORD n = static_cast<DWORD>(std::min<std::size_t>(size - done, rx_.size()));
                std::copy_n(rx_.begin(), n, out + done);
                rx_.erase(rx_.begin(), rx_.begin() + n);
                done += n;
                ReceiveLocked(); // room again for what waits in the tty
            }
            if (done == size || atOnce || (firstByte && done > 0) || readAborts_ != aborts) {
                SetLastError(ERROR_SUCCESS);
                return true;
            }
            if (done != before) {
                lastByte = ce_clock::InstrumentClock::NowMs();
                continue; // the interval's deadline moved
            }
            hungUp = rx_.empty() && HungUpLocked();
        }
        if (hungUp) {
            return Fail(ERROR_NOT_READY);
        }
        const bool timed = deadline != ce_clock::kNoDeadline;
        const std::uint64_t left = timed ? ce_clock::RealMsUntil(deadline) : ce_clock::kNoDeadline;
        if (left == 0) {
            SetLastError(ERROR_SUCCESS);
            return true; // a time-out ends the read with what has arrived
        }
        std::uint64_t sleep = left;
        if (blocked.Active()) {
            sleep = std::min<std::uint64_t>(sleep, kSliceMs);
        }
        pollfd fds[2] = {{tty_, POLLIN, 0}, {readWake_.Fd(), POLLIN, 0}};
        blocked.Sleeping();
        const int timeout = sleep == ce_clock::kNoDeadline
                                ? -1
                                : static_cast<int>(std::min<std::uint64_t>(sleep, 1 << 30));
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            return Fail(ERROR_GEN_FAILURE);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            readWake_.Clear();
        }
    }
}

bool SerialPortObject::Write(const void* buffer, DWORD size, DWORD& done) {
    std::lock_guard call(writeCall_);
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    done = 0;
    COMMTIMEOUTS t;
    std::uint64_t aborts = 0;
    bool flowControl = false;
    {
        std::lock_guard guard(lock_);
        t = timeouts_;
        aborts = writeAborts_;
        flowControl = extra_.fOutxCtsFlow != 0 || extra_.fOutX != 0;
        // A pty takes bytes even while nobody holds its other end; they would be lost.
        if (HungUpLocked()) {
            return Fail(ERROR_NOT_READY);
        }
    }
    const bool timed = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::milliseconds(std::uint64_t{t.WriteTotalTimeoutMultiplier} * size +
                                  t.WriteTotalTimeoutConstant);
    writeWake_.Clear();
    bool ok = true;
    DWORD lost = 0;
    // The grace a PC that reads slowly (a loaded host) gets before its bytes count as lost.
    Clock::time_point wireDeadline = Clock::now() + std::chrono::milliseconds(kLossGraceMs);
    {
        std::lock_guard guard(lock_);
        termios line;
        DCB dcb{};
        if (tcgetattr(tty_, &line) == 0) {
            TermiosToDcb(line, dcb);
        }
        const std::uint64_t rate = dcb.BaudRate != 0 ? dcb.BaudRate : 9600;
        wireDeadline += std::chrono::milliseconds(std::uint64_t{size} * 10 * 1000 / rate);
    }
    while (done < size) {
        ssize_t n = write(tty_, in + done, size - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            ok = Fail(errno == EIO ? ERROR_NOT_READY : ERROR_WRITE_FAULT);
            break;
        }
        if (!flowControl) {
            // Without flow control a line sends at its bit rate whether or not the other end
            // takes the bytes. The PC's end gets the time the bytes take on the wire to make
            // room (none while a run of losses goes on); what it cannot take is lost.
            bool inLossRun = false;
            {
                std::lock_guard guard(lock_);
                inLossRun = lostInRun_ > 0 && done == 0;
            }
            pollfd p{tty_, POLLOUT, 0};
            const int left = PollTimeout(&wireDeadline);
            const int ready = inLossRun || left == 0 ? 0 : poll(&p, 1, left);
            if (ready < 0 && errno == EINTR) {
                continue; // a signal is no reason to lose bytes
            }
            if (ready <= 0) {
                lost = size - done;
                done = size;
                break;
            }
            continue;
        }
        {
            std::lock_guard guard(lock_);
            if (writeAborts_ != aborts) {
                break;
            }
            if (HungUpLocked()) {
                ok = Fail(ERROR_NOT_READY);
                break;
            }
        }
        if (timed && Clock::now() >= deadline) {
            break; // a time-out ends the write with what has gone
        }
        pollfd fds[2] = {{tty_, POLLOUT, 0}, {writeWake_.Fd(), POLLIN, 0}};
        if (poll(fds, 2, PollTimeout(timed ? &deadline : nullptr)) < 0 && errno != EINTR) {
            ok = Fail(ERROR_WRITE_FAULT);
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            writeWake_.Clear();
        }
    }
    std::uint64_t endedRun = 0;
    {
        std::lock_guard guard(lock_);
        if (done > 0) {
            sending_ = true;
        }
        if (lost > 0) {
            lostBytes_ += lost;
            lostInRun_ += lost;
        } else if (done > 0 && lostInRun_ > 0) {
            endedRun = std::exchange(lostInRun_, 0); // the PC's end takes bytes again
        }
    }
    if (endedRun > 0) {
        JournalLost(endedRun);
    }
    waitWake_.Signal();
    if (ok) {
        SetLastError(ERROR_SUCCESS);
    }
    return ok;
}

bool SerialPortObject::GetState(DCB& dcb) {
    std::lock_guard guard(lock_);
    termios t;
    if (tcgetattr(tty_, &t) != 0) {
        return Fail(ERROR_GEN_FAILURE);
    }
    dcb = extra_;
    TermiosToDcb(t, dcb);
    return true;
}

bool SerialPortObject::SetState(const DCB& dcb) {
    std::lock_guard guard(lock_);
    termios t;
    if (tcgetattr(tty_, &t) != 0) {
        return Fail(ERROR_GEN_FAILURE);
    }
    if (!DcbToTermios(dcb, t)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // tcsetattr succeeds when any part took; the line must have taken all of it.
    termios taken;
    if (tcsetattr(tty_, TCSANOW, &t) != 0 || tcgetattr(tty_, &taken) != 0 ||
        cfgetospeed(&taken) != cfgetospeed(&t) || taken.c_cflag != t.c_cflag ||
        taken.c_iflag != t.c_iflag) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    extra_ = dcb;
    // The modem lines of a real port; a pseudo-terminal has none, so failures do not count.
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ioctl(tty_, dcb.fDtrControl == DTR_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &dtr);
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        ioctl(tty_, dcb.fRtsControl == RTS_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &rts);
    }
    return true;
}

bool SerialPortObject::SetMask(DWORD mask) {
    if ((mask & ~kKnownEvents) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard guard(lock_);
        mask_ = mask;
        pending_ &= mask;
        ++maskChanges_;
    }
    waitWake_.Signal();
    return true;
}

bool SerialPortObject::WaitEvent(DWORD& events) {
    events = 0;
    std::unique_lock call(waitCall_, std::try_to_lock);
    if (!call.owns_lock()) {
        return Fail(ERROR_INVALID_PARAMETER); // another thread waits already
    }
    waitWake_.Clear();
    std::unique_lock guard(lock_);
    if (mask_ == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::uint64_t changes = maskChanges_;
    // With instrument time that skips, the wait is one of the instrument's, with no deadline:
    // another thread ends it through waitWake_, a PC only while it holds the line's far end
    // (and time does not skip then). It looks again every few ms all the same, so that what it
    // recorded of the instrument's activity stays current.
    ce_clock::BlockedWait blocked;
    for (;;) {
        blocked.Look(ce_clock::kNoDeadline, "WaitCommEvent");
        if (maskChanges_ != changes) {
            events = 0; // the mask changed: the wait ends without an event
            return true;
        }
        ReceiveLocked();
        CheckTransmittedLocked();
        if (DWORD got = pending_ & mask_; got != 0) {
            pending_ &= ~got;
            events = got;
            return true;
        }
        if (HungUpLocked()) {
            return Fail(ERROR_NOT_READY);
        }
        // Bytes that have not left yet on a real line: look again when they should have.
        const int timeout = sending_ ? DrainTimeLocked() : -1;
        const short receive = rx_.size() < kReceiveQueue ? POLLIN : 0;
        guard.unlock();
        pollfd fds[2] = {{tty_, receive, 0}, {waitWake_.Fd(), POLLIN, 0}};
        blocked.Sleeping();
        int r = poll(fds, 2,
                     blocked.Active() && (timeout < 0 || timeout > kSliceMs) ? kSliceMs : timeout);
        if (r < 0 && errno != EINTR) {
            return Fail(ERROR_GEN_FAILURE);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            waitWake_.Clear();
        }
        guard.lock();
    }
}

bool SerialPortObject::ClearError(DWORD* errors, COMSTAT* status) {
    std::lock_guard guard(lock_);
    ReceiveLocked();
    if (rx_.empty() && HungUpLocked()) {
        return Fail(ERROR_NOT_READY);
    }
    if (errors != nullptr) {
        *errors = 0; // a pseudo-terminal and termios report no line errors
    }
    if (status != nullptr) {
        std::memset(status, 0, sizeof(*status));
        int waiting = 0;
        if (ioctl(tty_, FIONREAD, &waiting) != 0 || waiting < 0) {
            waiting = 0;
        }
        status->cbInQue = static_cast<DWORD>(rx_.size()) + static_cast<DWORD>(waiting);
        status->cbOutQue = OutputQueueLocked();
    }
    return true;
}

bool SerialPortObject::Purge(DWORD flags) {
    if ((flags & ~kPurgeFlags) != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard guard(lock_);
    if ((flags & PURGE_RXCLEAR) != 0) {
        rx_.clear();
        pending_ &= ~EV_RXCHAR;
        tcflush(tty_, TCIFLUSH);
    }
    // PURGE_TXCLEAR has nothing to discard: a write hands its bytes to the pseudo-terminal,
    // which is the line and the PC's end, so they have left the port (the output queue counts
    // none). Flushing the pty there would take back bytes the PC's end had already been given
    // and not yet read.
    if ((flags & PURGE_RXABORT) != 0) {
        ++readAborts_;
        readWake_.Signal();
    }
    if ((flags & PURGE_TXABORT) != 0) {
        ++writeAborts_;
        writeWake_.Signal();
    }
    return true;
}

} // namespace ce_internal
