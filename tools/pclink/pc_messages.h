// The PC side of the launcher's remote-control line protocol: messages from the instrument are
// single-byte text in the instrument's ANSI code page, each ended by one carriage return.
// Pure functions: assembling messages from the pieces that reads return, telling them apart,
// converting their text for the terminal, and the forms pclink prints them in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pclink {

// What the PC sends to take the line over; the launcher answers "resp_ok\r".
inline constexpr std::string_view kAnnounce = "set_remote\r";

// A message longer than this is garbage on the line (the launcher's longest is 1023 bytes of
// text behind its prefix); it is reported once and dropped up to its carriage return.
inline constexpr std::size_t kMaxMessage = 1100;

enum class Kind {
    Ok,       // "resp_ok": set_remote accepted
    Line,     // "resp_msgcr_TEXT": a whole log line (or the end of an open step line)
    Step,     // "resp_msg_TEXT": text without its line end yet, the next message goes on
    Progress, // "resp_prog_N": N in hundredths of a percent
    StatOk,   // "resp_stat_ok": the run ended with success
    StatNg,   // "resp_stat_ng": the run failed
    Unknown,  // anything else (text holds its bytes)
    Overlong, // more than kMaxMessage bytes without a carriage return
};

struct Message {
    Kind kind = Kind::Unknown;
    std::string text; // the bytes as received (code page of the instrument)
    long value = 0;   // Progress only
    bool operator==(const Message&) const = default;
};

// The messages completed by one piece of received bytes, and the unfinished rest to keep for
// the next piece. Only a carriage return ends a message; zero bytes are no part of any message
// and are skipped. `rest` holds at most kMaxMessage bytes; `discarding` says that the bytes
// up to the next carriage return belong to an overlong message already reported.
struct Assembly {
    std::vector<Message> messages;
    std::string rest;
    bool discarding = false;
};
Assembly Assemble(std::string_view rest, bool discarding, std::string_view piece);

// One message's bytes, without its carriage return.
Message ParseMessage(std::string_view body);

// "ok", "line", "step", "progress", "stat_ok", "stat_ng", "unknown", "overlong".
const char* KindName(Kind kind);

// The code pages the instrument may use for its messages.
enum class CodePage { Windows1252, Latin1, Utf8 };
// 1252, 28591 or 65001; false for any other number.
bool CodePageFromNumber(long number, CodePage& out);
// The text as UTF-8. Bytes that have no character in the code page (and invalid UTF-8 in
// code page 65001) become U+FFFD.
std::string ToUtf8(std::string_view text, CodePage page);
// The UTF-8 text made safe for a terminal: control characters (C0 but tab, DEL, C1), which
// could move the cursor or start escape sequences, become U+FFFD.
std::string ForTerminal(std::string_view utf8);

// One message as a JSON object on one line: kind, text (UTF-8) or value, time in seconds.
std::string FormatJson(const Message& message, CodePage page, double seconds);

// The percentage of a progress value ("42.17%"), clamped to 0 to 100.
std::string Percent(long value);
// A bar of `width` cells for a progress value: "[#########.........]".
std::string ProgressBar(long value, int width);

} // namespace pclink
