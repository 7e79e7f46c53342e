#include "tools/pclink/pc_messages.h"

#include "instrument/link/utf.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace pclink {

namespace {

// Windows-1252 from 0x80 to 0x9F; 0 where the code page has no character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// substr shortens the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

Message ParseMessage(std::string_view body) {
    constexpr std::string_view kLine = "resp_msgcr_", kStep = "resp_msg_", kProg = "resp_prog_";
    if (body == "resp_ok") {
        return {Kind::Ok, {}, 0};
    }
    if (body == "resp_stat_ok") {
        return {Kind::StatOk, {}, 0};
    }
    if (body == "resp_stat_ng") {
        return {Kind::StatNg, {}, 0};
    }
    if (StartsWith(body, kLine)) {
        return {Kind::Line, std::string(body.substr(kLine.size())), 0};
    }
    if (StartsWith(body, kStep)) {
        return {Kind::Step, std::string(body.substr(kStep.size())), 0};
    }
    if (StartsWith(body, kProg)) {
        std::string_view digits = body.substr(kProg.size());
        long value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // All characters must be used up: "42x" stops at the x and an overflowing number sets
        // error, and both fall through to Unknown with the whole body. "-5" does parse, which is
        // why Percent and ProgressBar clamp.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
            return {Kind::Progress, {}, value};
        }
    }
    return {Kind::Unknown, std::string(body), 0};
}

Assembly Assemble(std::string_view rest, bool discarding, std::string_view piece) {
    Assembly out;
    out.rest = rest;
    out.discarding = discarding;
    for (char c : piece) {
        if (c == '\0') {
            continue;
        }
        // The carriage return of a discarded message only ends the discarding, as Overlong was
        // already pushed for it. Two in a row yield an Unknown message with empty text.
        if (c == '\r') {
            if (!out.discarding) {
                out.messages.push_back(ParseMessage(out.rest));
            }
            out.rest.clear();
            out.discarding = false;
            continue;
        }
        if (out.discarding) {
            continue;
        }
        // A body of exactly 1100 bytes is still accepted if its carriage return comes next; the
        // 1101st byte triggers the report. That byte is dropped, and only the first 32 are kept as
        // a sample.
        if (out.rest.size() == kMaxMessage) {
            out.messages.push_back({Kind::Overlong, out.rest.substr(0, 32), 0});
            out.rest.clear();
            out.discarding = true;
            continue;
        }
        out.rest += c;
    }
    return out;
}

// These strings are also the "kind" values in the output of FormatJson, so changing one changes
// what readers of the JSON see.
const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Ok:
        return "ok";
    case Kind::Line:
        return "line";
    case Kind::Step:
        return "step";
    case Kind::Progress:
        return "progress";
    case Kind::StatOk:
        return "stat_ok";
    case Kind::StatNg:
        return "stat_ng";
    case Kind::Unknown:
        return "unknown";
    case Kind::Overlong:
        return "overlong";
    }
    return "unknown";
}

// out is left untouched when the number is not known.
bool CodePageFromNumber(long number, CodePage& out) {
    switch (number) {
    case 1252:
        out = CodePage::Windows1252;
        return true;
    case 28591:
        out = CodePage::Latin1;
        return true;
    case 65001:
        out = CodePage::Utf8;
        return true;
    default:
        return false;
    }
}

std::string ToUtf8(std::string_view text, CodePage page) {
    std::u16string wide;
    if (page == CodePage::Utf8) {
        instrument::Utf8ToUtf16(text, wide, false);
    } else {
        // Every character of both single-byte code pages lies in the Basic Multilingual Plane.
        for (char byte : text) {
            // char may be signed: without the cast, 0xE9 could widen to U+FFE9 instead of U+00E9,
            // and the range test below would fail.
            const auto b = static_cast<unsigned char>(byte);
            char16_t c = b;
            // Byte 0x85 gives index 5 and so U+2026. In Latin1 the same byte stays U+0085, a
            // control character that ForTerminal replaces.
            if (page == CodePage::Windows1252 && b >= 0x80 && b <= 0x9F) {
                c = kCp1252High[b - 0x80];
            }
            wide += c == 0 ? static_cast<char16_t>(instrument::kReplacementCharacter) : c;
        }
    }
    std::string out;
    instrument::Utf16ToUtf8(wide, out, false);
    return out;
}

std::string ForTerminal(std::string_view utf8) {
    std::u16string wide;
    instrument::Utf8ToUtf16(utf8, wide, false);
    // The test runs on UTF-16 units because the bytes 0x80 to 0x9F also occur inside ordinary
    // UTF-8 characters, such as C3 80 for U+00C0. Line feeds are replaced too, so one message
    // cannot spread over several lines.
    for (char16_t& c : wide) {
        if ((c < 0x20 && c != u'\t') || (c >= 0x7F && c < 0xA0)) {
            c = static_cast<char16_t>(instrument::kReplacementCharacter);
        }
    }
    std::string out;
    instrument::Utf16ToUtf8(wide, out, false);
    return out;
}

std::string FormatJson(const Message& message, CodePage page, double seconds) {
    nlohmann::json object = {{"kind", KindName(message.kind)}};
    switch (message.kind) {
    case Kind::Line:
    case Kind::Step:
    case Kind::Unknown:
    case Kind::Overlong:
        object["text"] = ToUtf8(message.text, page);
        break;
    case Kind::Progress:
        object["value"] = message.value;
        break;
    default:
        break;
    }
    // Cuts the time to whole milliseconds without rounding: 1.2346 becomes 1234 and then 1.234.
    object["time"] = static_cast<double>(static_cast<long long>(seconds * 1000.0)) / 1000.0;
    // Indent -1 keeps the object on one line, and the replace handler keeps dump from throwing on
    // invalid UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Percent(long value) {
    const long clamped = value < 0 ? 0 : value > 10000 ? 10000 : value;
    char text[16];
    // 4217 gives "42.17%" and 5 gives "0.05%". The clamp bounds the text to "100.00%", well within
    // the buffer.
    std::snprintf(text, sizeof text, "%ld.%02ld%%", clamped / 100, clamped % 100);
    return text;
}

std::string ProgressBar(long value, int width) {
    const long clamped = value < 0 ? 0 : value > 10000 ? 10000 : value;
    // Division rounds down, so with width 30 a value of 4217 fills 12 cells and 9999 fills 29; the
    // bar is full only at 10000. width must not be negative, since both counts are cast to an
    // unsigned size.
    const long filled = clamped * width / 10000;
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += ']';
    return bar;
}

} // namespace pclink
