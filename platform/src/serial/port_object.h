// A serial port's handle: the program's end of the line as a non-blocking tty descriptor, with
// the driver's state that termios does not hold (time-outs, event mask, pending events, a
// receive queue). Every wait sleeps in poll on the tty and on an eventfd that the calls of
// other threads (SetCommMask, PurgeComm, WriteFile) signal; nothing polls in a loop.
//
// Received bytes move from the tty into the port's own receive queue whenever a call looks at
// the line; a byte arriving there is the event EV_RXCHAR. While that queue is full, further
// bytes stay in the tty, as a driver leaves them in its hardware.
#pragma once

#include "ce/comm.h"
#include "core/stream.h"
#include "instrument/link/instrument_clock.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ce_internal {

// A wake-up that another thread signals; the thread that waits on it clears it first.
class Wake {
  public:
    Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wake() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    int Fd() const { return fd_; }
    bool Ok() const { return fd_ >= 0; }
    void Signal() const {
        ce_clock::InstrumentClock::NoteActivity();
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
    }
    void Clear() const {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof(value));
    }

  private:
    int fd_;
};

class SerialPortObject final : public StreamObject {
  public:
    SerialPortObject(int tty, int link, unsigned number);
    ~SerialPortObject() override;
    SerialPortObject(const SerialPortObject&) = delete;
    SerialPortObject& operator=(const SerialPortObject&) = delete;
    const char* Kind() const override { return "serial port"; }
    bool Usable() const { return waitWake_.Ok() && readWake_.Ok() && writeWake_.Ok(); }

    bool Read(void* buffer, DWORD size, DWORD& done) override;
    bool Write(const void* buffer, DWORD size, DWORD& done) override;
    bool Flush() override { return true; }

    bool GetState(DCB& dcb);
    bool SetState(const DCB& dcb);
    void GetTimeouts(COMMTIMEOUTS& t) {
        std::lock_guard guard(lock_);
        t = timeouts_;
    }
    void SetTimeouts(const COMMTIMEOUTS& t) {
        std::lock_guard guard(lock_);
        timeouts_ = t;
    }
    bool SetMask(DWORD mask);
    DWORD Mask() {
        std::lock_guard guard(lock_);
        return mask_;
    }
    bool WaitEvent(DWORD& events);
    bool ClearError(DWORD* errors, COMSTAT* status);
    bool Purge(DWORD flags);

  private:
    // One entry for each run of bytes lost on the wire, when the run ends.
    void JournalLost(std::uint64_t bytes);
    // The other end of the line is gone (the PC closed it).
    // Cleared again once the other end has reopened the line.
    bool HungUpLocked();
    // Moves what the tty holds into the receive queue, as far as it has room.
    void ReceiveLocked();
    DWORD OutputQueueLocked();
    // Raises EV_TXEMPTY once the bytes of the last write have left the line.
    void CheckTransmittedLocked();
    // How long the bytes still queued for sending take at the line's bit rate (ms).
    int DrainTimeLocked();

    const int tty_;
    const int link_;
    const unsigned number_;
    std::mutex readCall_;  // one ReadFile at a time
    std::mutex writeCall_; // one WriteFile at a time
    std::mutex waitCall_;  // one WaitCommEvent at a time
    Wake waitWake_;        // SetCommMask, WriteFile -> WaitCommEvent
    Wake readWake_;        // PurgeComm(PURGE_RXABORT) -> ReadFile
    Wake writeWake_;       // PurgeComm(PURGE_TXABORT) -> WriteFile

    // Rules: the members below only under lock_; no wait holds it.
    std::mutex lock_;
    DCB extra_;
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD pending_ = 0;
    bool sending_ = false; // written bytes may still be on their way
    bool hungUp_ = false;
    std::uint64_t maskChanges_ = 0;
    std::uint64_t readAborts_ = 0;
    std::uint64_t writeAborts_ = 0;
    std::uint64_t lostBytes_ = 0; // written without flow control while the PC's end was full
    std::uint64_t lostInRun_ = 0; // of those, since the PC's end last took bytes
    std::deque<std::uint8_t> rx_;
};

} // namespace ce_internal
