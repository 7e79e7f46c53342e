#include "tools/pclink/pc_messages.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace pclink {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// Windows-1252 from 0x80 to 0x9F; 0 where the code page has no character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 sequence at text[i]; 0xFFFFFFFF for an invalid one (one byte consumed).
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    std::size_t length = b < 0x80           ? 1
                         : (b >> 5) == 0x6  ? 2
                         : (b >> 4) == 0xE  ? 3
                         : (b >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) {
        ++i;
        return length == 1 ? b : 0xFFFFFFFFu;
    }
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFFFFFFu;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFFFFFFu;
    }
    i += length;
    return c;
}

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
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (page == CodePage::Utf8) {
            char32_t c = DecodeUtf8(text, i);
            if (c == 0xFFFFFFFFu) {
                out += kReplacement;
            } else {
                AppendUtf8(out, c);
            }
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(text[i++]);
        char32_t c = b;
        if (page == CodePage::Windows1252 && b >= 0x80 && b <= 0x9F) {
            c = kCp1252High[b - 0x80];
        }
        if (c == 0) {
            out += kReplacement;
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string ForTerminal(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t start = i;
        char32_t c = DecodeUtf8(utf8, i);
        const bool control = c == 0xFFFFFFFFu || (c < 0x20 && c != '\t') || (c >= 0x7F && c < 0xA0);
        if (control) {
            out += kReplacement;
        } else {
            out.append(utf8.substr(start, i - start));
        }
    }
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
    object["time"] = static_cast<double>(static_cast<long long>(seconds * 1000.0)) / 1000.0;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Percent(long value) {
    const long clamped = value < 0 ? 0 : value > 10000 ? 10000 : value;
    char text[16];
    std::snprintf(text, sizeof text, "%ld.%02ld%%", clamped / 100, clamped % 100);
    return text;
}

std::string ProgressBar(long value, int width) {
    const long clamped = value < 0 ? 0 : value > 10000 ? 10000 : value;
    const long filled = clamped * width / 10000;
    std::string bar = "[";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    bar += ']';
    return bar;
}

} // namespace pclink
