#include "app/pc_protocol.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "channels/byte_stream.h"
#include "channels/serial_link.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr char kLinePrefix[] = "resp_msgcr_";
constexpr char kOpenPrefix[] = "resp_msg_";
constexpr char kProgressPrefix[] = "resp_prog_";
constexpr char kAccepted[] = "resp_ok\r";
constexpr char kRunOk[] = "resp_stat_ok\r";
constexpr char kRunFailed[] = "resp_stat_ng\r";
constexpr char kAnnouncement[] = "set_remote";
constexpr std::size_t kAnnouncementSize = sizeof kAnnouncement - 1;
constexpr DWORD kHandedOver = 1;

// Bytes that count characters take in the system code page; 0 when they do not convert.
int ConvertedSize(LPCWSTR text, int count) {
    if (count <= 0) {
        return 0;
    }
    int size = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
    return size > 0 ? size : 0;
}

bool IsLineBreak(WCHAR c) {
    return c == u'\r' || c == u'\n';
}

// Characters of the one character at text (a surrogate pair stays together).
int CharacterWidth(LPCWSTR text, int count) {
    return count >= 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF && text[1] >= 0xDC00 &&
                   text[1] <= 0xDFFF
               ? 2
               : 1;
}

} // namespace

void RemoteControl::PublishEvent(HANDLE event) {
    event_.store(event);
    if (event != nullptr && UnderControl()) {
        SetEvent(event);
    }
}

void RemoteControl::TakeControl() {
    underControl_.store(TRUE);
    if (HANDLE event = event_.load(); event != nullptr) {
        SetEvent(event);
    }
}

void RemoteControl::CloseEvent() {
    if (HANDLE event = event_.exchange(nullptr); event != nullptr) {
        CloseHandle(event);
    }
}

PcProtocol::PcProtocol(RemoteControl& remote, BOOL& remotePending,
                       const std::unique_ptr<PcPort>& link,
                       const std::unique_ptr<ByteRing>& lineBuffer,
                       std::function<CString()> logText)
    : remote_(remote), remotePending_(remotePending), link_(link), lineBuffer_(lineBuffer),
      logText_(std::move(logText)) {}

bool PcProtocol::OutputEnabled() const {
    return remote_.UnderControl() && !remotePending_ && link_ != nullptr;
}

void PcProtocol::SendBytes(const char* bytes, std::size_t size) {
    link_->Send(reinterpret_cast<const BYTE*>(bytes), static_cast<WORD>(size));
}

void PcProtocol::SendTextToPc(LPCWSTR text) {
    if (!OutputEnabled() || text == nullptr) {
        return;
    }
    int length = lstrlenW(text);
    // A text that does not convert sends nothing at all.
    if (ConvertedSize(text, length) == 0) {
        return;
    }
    int start = 0;
    for (int i = 0; i < length; ++i) {
        if (IsLineBreak(text[i])) {
            if (i > start) {
                SendLine(text + start, i - start, true);
            }
            start = i + 1;
        }
    }
    if (start < length) {
        SendLine(text + start, length - start, false);
    }
}

void PcProtocol::SendLine(LPCWSTR line, int count, bool ended) {
    // Pieces of a long line carry no line end of their own; the last piece ends as the line
    // does. Pieces are cut between characters, never inside one.
    int start = 0;
    while (ConvertedSize(line + start, count - start) > kTextBudget) {
        int end = start;
        int bytes = 0;
        while (end < count) {
            int width = CharacterWidth(line + end, count - end);
            int size = ConvertedSize(line + end, width);
            if (bytes + size > kTextBudget) {
                break;
            }
            bytes += size;
            end += width;
        }
        if (end == start) {
            end = start + 1; // cannot happen with characters of at most 4 bytes; keeps moving
        }
        SendPiece(kOpenPrefix, line + start, end - start);
        start = end;
    }
    SendPiece(ended ? kLinePrefix : kOpenPrefix, line + start, count - start);
}

void PcProtocol::SendPiece(const char* prefix, LPCWSTR text, int count) {
    char message[sizeof kLinePrefix + kTextBudget + 1];
    std::size_t prefixSize = std::strlen(prefix);
    std::memcpy(message, prefix, prefixSize);
    int size = count > 0 ? WideCharToMultiByte(CP_ACP, 0, text, count, message + prefixSize,
                                               kTextBudget, nullptr, nullptr)
                         : 0;
    if (size <= 0) {
        return;
    }
    message[prefixSize + static_cast<std::size_t>(size)] = '\r';
    SendBytes(message, prefixSize + static_cast<std::size_t>(size) + 1);
}

void PcProtocol::SendProgressToPc(int value) {
    if (!OutputEnabled()) {
        return;
    }
    char message[128];
    int size = std::snprintf(message, sizeof message, "%s%d\r", kProgressPrefix, value);
    if (size > 0 && static_cast<std::size_t>(size) < sizeof message) {
        SendBytes(message, static_cast<std::size_t>(size));
    }
}

void PcProtocol::SendFinalStateToPc(bool success) {
    if (OutputEnabled()) {
        SendBytes(success ? kRunOk : kRunFailed, sizeof kRunOk - 1);
    }
}

void PcProtocol::PollPc() {
    if (link_ == nullptr || lineBuffer_ == nullptr || !lineBuffer_->IsReady()) {
        return;
    }
    char line[kLineSize];
    while (ReadLine(line, kLineSize, *lineBuffer_, *link_)) {
        if (std::strncmp(line, kAnnouncement, kAnnouncementSize) != 0) {
            continue; // anything else from the PC is read and ignored
        }
        // Another launcher process has the PC now; the announcement is consumed unanswered.
        if (HANDLE event = remote_.Event();
            event != nullptr && GetEventData(event) == kHandedOver) {
            return;
        }
        SendBytes(kAccepted, sizeof kAccepted - 1);
        if (!remote_.UnderControl() || remotePending_ || replayDue_) {
            replayDue_ = false;
            // The replay brings the PC up to date, line by line as it would have seen them.
            CString text = logText_ ? logText_() : CString();
            if (!text.empty()) {
                remote_.TakeControl();
                remotePending_ = FALSE;
                SendTextToPc(text.c_str());
            }
        }
        remote_.TakeControl();
        remotePending_ = FALSE;
    }
}
