// The line protocol with a PC that follows the update over the serial link. The launcher
// answers but never asks: the PC announces itself with "set_remote", and from then on every log
// text, progress value and the final state of the run go to it as short ASCII messages, each
// ended by one carriage return and handed to the link as one unit. Everything here runs on the
// dialog's thread.
#pragma once

#include "ce/framework.h"
#include "ce/types.h"

#include <atomic>
#include <functional>
#include <memory>

class ByteRing;
class PcPort;

// Whether the launcher is under PC control, and the named remote event that tells the staging
// task and other launchers so. The worker thread makes the event (PublishEvent) while the
// dialog's PC polling may take control (TakeControl) on its own thread. Invariant: each side
// stores its part before it reads the other's, both sequentially consistent, so whichever comes
// second sees the first's part: the event is signalled once both have happened, in either order.
// The event is held, not owned while shared: CloseEvent closes it once the worker has ended, and
// LetGoEvent leaves it to a worker that has not.
class RemoteControl {
  public:
    explicit RemoteControl(BOOL underControl) : underControl_(underControl) {}
    ~RemoteControl() { CloseEvent(); }
    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    bool UnderControl() const { return underControl_.load() != 0; }
    // The event; null until the worker has made it.
    HANDLE Event() const { return event_.load(); }

    // The worker: holds the event it made (null when that failed), signalled when the launcher
    // is under control already.
    void PublishEvent(HANDLE event);
    // Under PC control from now on; the event, once made, is signalled.
    void TakeControl();

    void CloseEvent();
    void LetGoEvent() { event_.store(nullptr); }

  private:
    std::atomic<BOOL> underControl_;
    std::atomic<HANDLE> event_{nullptr};
};

class PcProtocol {
  public:
    // Converted text bytes of one text message; its prefix and its carriage return are not
    // counted, so a text message has at most 11 + 1023 + 1 bytes.
    static constexpr int kTextBudget = 1023;
    // Bytes of one message from the PC, its end included.
    static constexpr WORD kLineSize = 128;

    // The state belongs to the dialog and is shared, not owned: the remote control with its
    // event (taken when the PC announces itself), the pending mode from the command line, the
    // link (null without one), the ring that assembles the PC's messages and the whole text of
    // the log for the replay.
    PcProtocol(RemoteControl& remote, BOOL& remotePending, const std::unique_ptr<PcPort>& link,
               const std::unique_ptr<ByteRing>& lineBuffer, std::function<CString()> logText);

    // Texts, progress and the final state go out only under PC control: remote mode, not
    // pending, and a link.
    bool OutputEnabled() const;

    // A log text, converted to the system code page: every line followed by a line break as
    // "resp_msgcr_", what follows the last line break as "resp_msg_"; empty lines send nothing.
    // A line whose conversion exceeds the budget goes in pieces, all but the last as
    // "resp_msg_", so that the PC joins them into the line it would have received whole.
    void SendTextToPc(LPCWSTR text);
    // "resp_prog_<n>\r"; when to send is the progress display's decision.
    void SendProgressToPc(int value);
    // "resp_stat_ok\r" or "resp_stat_ng\r" at the end of a run.
    void SendFinalStateToPc(bool success);
    // Reads what the PC sent and answers every "set_remote": "resp_ok\r", then, when the PC was
    // not yet in control, the replay of the log, and remote mode from now on. Once another
    // launcher process has taken the link over (remote event data 1), nothing is answered.
    void PollPc();
    // The link was reopened after a hang-up: the PC that announces itself next is brought up
    // to date with the replay, as a PC that joins late is.
    void LinkReopened() { replayDue_ = true; }

  private:
    void SendBytes(const char* bytes, std::size_t size);
    // One line without its line break; ended: a line break followed it.
    void SendLine(LPCWSTR line, int count, bool ended);
    // prefix, then count characters converted (at most the budget), then "\r".
    void SendPiece(const char* prefix, LPCWSTR text, int count);

    RemoteControl& remote_;
    BOOL& remotePending_;
    const std::unique_ptr<PcPort>& link_;
    const std::unique_ptr<ByteRing>& lineBuffer_;
    std::function<CString()> logText_;
    bool replayDue_ = false;
};
