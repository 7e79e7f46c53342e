// Wide text helpers of the system's C library: lengths, comparisons and printf-style
// formatting into wide buffers.
#include "ce/kernel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Lower case of the letters of Latin-1, Latin Extended-A, Greek and Cyrillic; other
// characters are their own lower case.
char16_t FoldCase(char16_t c) {
    if (c < 0x80) {
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
            return c; // dotted/dotless i, kra, n apostrophe, long s: no simple pair
        }
        if (c == 0x178) {
            return 0xFF; // Y with diaeresis
        }
        // Pairs start on even code points up to U+0137, on odd ones from U+0139 to U+0148 and
        // from U+0179 to U+017E, and on even ones again from U+014A to U+0177.
        bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool upper = oddPairs ? (c & 1) != 0 : (c & 1) == 0;
        return upper ? static_cast<char16_t>(c + 1) : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
        return static_cast<char16_t>(c + 0x20); // Greek capitals
    }
    if (c >= 0x386 && c <= 0x38F) {
        switch (c) {
        case 0x386:
            return 0x3AC;
        case 0x388:
        case 0x389:
        case 0x38A:
            return static_cast<char16_t>(c + 0x25);
        case 0x38C:
            return 0x3CC;
        case 0x38E:
        case 0x38F:
            return static_cast<char16_t>(c + 0x3F);
        default:
            return c;
        }
    }
    if (c >= 0x410 && c <= 0x42F) {
        return static_cast<char16_t>(c + 0x20); // Cyrillic capitals
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 0x50);
    }
    return c;
}

int Sign(int difference) {
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Compares at most `count` characters; a null text sorts before every text.
int Compare(const char16_t* a, const char16_t* b, std::size_t count, bool foldCase) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        char16_t ca = foldCase ? FoldCase(a[i]) : a[i];
        char16_t cb = foldCase ? FoldCase(b[i]) : b[i];
        if (ca != cb) {
            return Sign(static_cast<int>(ca) - static_cast<int>(cb));
        }
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

// ---- Formatting ----

constexpr int kMaxField = 1 << 16; // widths and precisions beyond this are refused

struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    enum class Length { None, Char, Short, Long, LongLong } length = Length::None;
    char conversion = 0;
};

// Reads a decimal field; false when it is too large.
bool ReadNumber(const char16_t*& p, int& value) {
    value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10 + (*p - u'0');
        if (value > kMaxField) {
            return false;
        }
        ++p;
    }
    return true;
}

bool ParseDirective(const char16_t*& p, Directive& directive) {
    // p points behind the '%'.
    while (*p == u'-' || *p == u'+' || *p == u'0' || *p == u' ' || *p == u'#') {
        if (directive.flags.find(static_cast<char>(*p)) == std::string::npos) {
            directive.flags += static_cast<char>(*p);
        }
        ++p;
    }
    if (*p >= u'1' && *p <= u'9' && !ReadNumber(p, directive.width)) {
        return false;
    }
    if (*p == u'.') {
        ++p;
        if (!ReadNumber(p, directive.precision)) {
            return false;
        }
    }
    if (*p == u'h') {
        ++p;
        directive.length = Directive::Length::Short;
        if (*p == u'h') {
            ++p;
            directive.length = Directive::Length::Char;
        }
    } else if (*p == u'l') {
        ++p;
        directive.length = Directive::Length::Long;
        if (*p == u'l') {
            ++p;
            directive.length = Directive::Length::LongLong;
        }
    }
    switch (*p) {
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
    case u'o':
    case u'c':
    case u's':
    case u'f':
    case u'%':
        directive.conversion = static_cast<char>(*p);
        ++p;
        return true;
    default:
        return false; // '*' and every other conversion are not supported
    }
}

std::string NarrowDirective(const Directive& directive, const char* length, char conversion) {
    std::string format = "%" + directive.flags;
    if (directive.width >= 0) {
        format += std::to_string(directive.width);
    }
    if (directive.precision >= 0) {
        format += "." + std::to_string(directive.precision);
    }
    format += length;
    format += conversion;
    return format;
}

template <class T> bool AppendNumber(std::u16string& out, const std::string& format, T value) {
    int needed = std::snprintf(nullptr, 0, format.c_str(), value);
    if (needed < 0) {
        return false;
    }
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), value);
    text.resize(static_cast<std::size_t>(needed));
    for (char c : text) {
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return true;
}

void AppendPadded(std::u16string& out, const Directive& directive, const char16_t* text,
                  std::size_t n) {
    std::size_t width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
    std::size_t pad = width > n ? width - n : 0;
    bool left = directive.flags.find('-') != std::string::npos;
    if (!left) {
        out.append(pad, u' ');
    }
    out.append(text, n);
    if (left) {
        out.append(pad, u' ');
    }
}

bool FormatOne(std::u16string& out, const Directive& directive, va_list& args) {
    switch (directive.conversion) {
    case '%':
        out += u'%';
        return true;
    case 'c': {
        if (directive.length == Directive::Length::LongLong) {
            return false;
        }
        int value = va_arg(args, int);
        char16_t c = directive.length == Directive::Length::Short ||
                             directive.length == Directive::Length::Char
                         ? static_cast<char16_t>(static_cast<unsigned char>(value))
                         : static_cast<char16_t>(value);
        AppendPadded(out, directive, &c, 1);
        return true;
    }
    case 's': {
        // Always a wide text; a narrow one ("%hs") is not supported.
        if (directive.length == Directive::Length::Short ||
            directive.length == Directive::Length::Char ||
            directive.length == Directive::Length::LongLong) {
            return false;
        }
        const char16_t* text = va_arg(args, const char16_t*);
        if (text == nullptr) {
            text = u"(null)";
        }
        std::size_t n = 0;
        std::size_t limit = directive.precision >= 0 ? static_cast<std::size_t>(directive.precision)
                                                     : static_cast<std::size_t>(-1);
        while (n < limit && text[n] != 0) {
            ++n;
        }
        AppendPadded(out, directive, text, n);
        return true;
    }
    case 'f': {
        if (directive.length != Directive::Length::None &&
            directive.length != Directive::Length::Long) {
            return false;
        }
        double value = va_arg(args, double);
        return AppendNumber(out, NarrowDirective(directive, "", 'f'), value);
    }
    case 'd':
    case 'i': {
        long long value = 0;
        switch (directive.length) {
        case Directive::Length::Char:
            value = static_cast<signed char>(va_arg(args, int));
            break;
        case Directive::Length::Short:
            value = static_cast<short>(va_arg(args, int));
            break;
        case Directive::Length::Long:
            value = va_arg(args, long);
            break;
        case Directive::Length::LongLong:
            value = va_arg(args, long long);
            break;
        case Directive::Length::None:
            value = va_arg(args, int);
            break;
        }
        return AppendNumber(out, NarrowDirective(directive, "ll", 'd'), value);
    }
    default: { // u x X o
        unsigned long long value = 0;
        switch (directive.length) {
        case Directive::Length::Char:
            value = static_cast<unsigned char>(va_arg(args, unsigned int));
            break;
        case Directive::Length::Short:
            value = static_cast<unsigned short>(va_arg(args, unsigned int));
            break;
        case Directive::Length::Long:
            value = va_arg(args, unsigned long);
            break;
        case Directive::Length::LongLong:
            value = va_arg(args, unsigned long long);
            break;
        case Directive::Length::None:
            value = va_arg(args, unsigned int);
            break;
        }
        return AppendNumber(out, NarrowDirective(directive, "ll", directive.conversion), value);
    }
    }
}

} // namespace

int lstrlenW(LPCWSTR text) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return static_cast<int>(n);
}

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
    return Compare(a, b, static_cast<std::size_t>(-1), false);
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    return Compare(a, b, static_cast<std::size_t>(-1), true);
}

int _wcsnicmp(LPCWSTR a, LPCWSTR b, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    return Compare(a, b, count, true);
}

int FormatWide(LPWSTR buffer, std::size_t capacity, LPCWSTR format, ...) {
    if (buffer == nullptr || capacity == 0) {
        return -1;
    }
    buffer[0] = 0;
    if (format == nullptr) {
        return -1;
    }
    std::u16string out;
    bool ok = true;
    va_list args;
    va_start(args, format);
    for (const char16_t* p = format; *p != 0 && ok;) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        ++p;
        Directive directive;
        ok = ParseDirective(p, directive) && FormatOne(out, directive, args);
    }
    va_end(args);

    std::size_t n = out.size() < capacity ? out.size() : capacity - 1;
    std::memcpy(buffer, out.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    if (!ok || out.size() >= capacity) {
        return -1;
    }
    return static_cast<int>(n);
}
