// The line protocol with a PC that follows the update over the serial link. The launcher
// answers but never asks: the PC announces itself with "set_remote", and from then on every log
// text, progress value and the final state of the run go to it as short ASCII messages, each
// ended by one carriage return and handed to the link as one unit. Everything here runs on the
// dialog's thread.
#pragma once

#include "ce/framework.h"
#include "ce/types.h"
#include "util/owned_handle.h"

#include <functional>
#include <memory>

class ByteRing;
class PcPort;

class PcProtocol {
  public:
    // Converted text bytes of one text message; its prefix and its carriage return are not
    // counted, so a text message has at most 11 + 1023 + 1 bytes.
    static constexpr int kTextBudget = 1023;
    // Bytes of one message from the PC, its end included.
    static constexpr WORD kLineSize = 128;

    // The state belongs to the dialog and is shared, not owned: the modes from the command line
    // (changed when the PC announces itself), the link (null without one), the ring that
    // assembles the PC's messages, the remote event (made by the worker, 0 until then) and the
    // whole text of the log for the replay.
    PcProtocol(BOOL& remoteMode, BOOL& remotePending, const std::unique_ptr<PcPort>& link,
               const std::unique_ptr<ByteRing>& lineBuffer, const util::OwnedHandle& remoteEvent,
               std::function<CString()> logText);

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

  private:
    void SendBytes(const char* bytes, std::size_t size);
    // One line without its line break; ended: a line break followed it.
    void SendLine(LPCWSTR line, int count, bool ended);
    // prefix, then count characters converted (at most the budget), then "\r".
    void SendPiece(const char* prefix, LPCWSTR text, int count);

    BOOL& remoteMode_;
    BOOL& remotePending_;
    const std::unique_ptr<PcPort>& link_;
    const std::unique_ptr<ByteRing>& lineBuffer_;
    const util::OwnedHandle& remoteEvent_;
    std::function<CString()> logText_;
};
