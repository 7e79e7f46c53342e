// Wide text helpers of the platform layer: lengths, comparisons and FormatWide.
#include "ce/kernel.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace {

std::string Show(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += "\\u" + std::to_string(static_cast<unsigned>(c));
        }
    }
    return out;
}

int Sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(PlatformText, LstrlenW) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u""), 0);
    EXPECT_EQ(lstrlenW(u"Gr\u00FC\u00DFe"), 5);
}

struct CompareCase {
    const char16_t* a;
    const char16_t* b;
    int exact;  // sign of lstrcmpW
    int nocase; // sign of lstrcmpiW
};

TEST(PlatformText, ComparisonsWithAndWithoutCase) {
    const CompareCase cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"abd", -1, -1},
        {u"abc", u"ab", 1, 1},
        {u"", u"a", -1, -1},
        {u"a", u"A", 1, 0},
        {u"SD Card", u"sd card", -1, 0},
        {u"_", u"A", 1, -1},               // compared as lower case, as the system's library does
        {u"\u00C4BC", u"\u00E4bc", -1, 0}, // Latin-1
        {u"\u00DE", u"\u00FE", -1, 0},     // thorn
        {u"\u00D7", u"\u00F7", -1, -1},    // multiplication and division signs: no pair
        {u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", -1, 0}, // Latin Extended-A
        {u"\u0100", u"\u0101", -1, 0},
        {u"\u0178", u"\u00FF", 1, 0},              // Y with diaeresis
        {u"\u0130", u"i", 1, 1},                   // dotted capital I is not i
        {u"\u03A9MEGA", u"\u03C9mega", -1, 0},     // Greek
        {u"\u0416\u0401", u"\u0436\u0451", -1, 0}, // Cyrillic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(lstrcmpW(c.a, c.b)), c.exact) << Show(c.a) << " " << Show(c.b);
        EXPECT_EQ(Sign(lstrcmpW(c.b, c.a)), -c.exact) << Show(c.a) << " " << Show(c.b);
        EXPECT_EQ(Sign(lstrcmpiW(c.a, c.b)), c.nocase) << Show(c.a) << " " << Show(c.b);
        EXPECT_EQ(Sign(lstrcmpiW(c.b, c.a)), -c.nocase) << Show(c.a) << " " << Show(c.b);
    }
    EXPECT_EQ(lstrcmpW(nullptr, nullptr), 0);
    EXPECT_LT(lstrcmpW(nullptr, u""), 0);
    EXPECT_GT(lstrcmpiW(u"", nullptr), 0);
}

TEST(PlatformText, WcsnicmpComparesAtMostCountCharacters) {
    EXPECT_EQ(_wcsnicmp(u"COM3", u"com", 3), 0);
    EXPECT_NE(_wcsnicmp(u"COM3", u"con", 3), 0);
    EXPECT_LT(_wcsnicmp(u"co", u"COM", 3), 0);
    EXPECT_EQ(_wcsnicmp(u"abc", u"ABD", 2), 0);
    EXPECT_EQ(_wcsnicmp(u"x", u"y", 0), 0);
    EXPECT_EQ(_wcsnicmp(u"ab", u"AB", 100), 0); // stops at the terminators
}

struct FormatCase {
    const char* name;
    std::function<int(char16_t*, std::size_t)> format;
    std::u16string expected;
};

TEST(PlatformText, FormatWideConversions) {
    const FormatCase cases[] = {
        {"error code",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%08lX(%d)", static_cast<unsigned long>(0x7Bu), 123);
         },
         u"0000007B(123)"},
        {"large error code",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%08lX(%d)", static_cast<unsigned long>(0x80070005u),
                               static_cast<int>(0x80070005u));
         },
         u"80070005(-2147024891)"},
        {"control code",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"H'%04X", 0xABu); }, u"H'00AB"},
        {"percentage",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%6.2f%%", 45.678); },
         u" 45.68%"},
        {"full percentage",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%6.2f%%", 100.0); },
         u"100.00%"},
        {"version", [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%d.%02d", 3, 5); },
         u"3.05"},
        {"wide text",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"[%s]", u"Gr\u00F6\u00DFe"); },
         u"[Gr\u00F6\u00DFe]"},
        {"long wide text",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%ls", u"x"); }, u"x"},
        {"null text", [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%s", nullptr); },
         u"(null)"},
        {"padded texts",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%-4s|%4s|%.2s", u"ab", u"cd", u"efgh");
         },
         u"ab  |  cd|ef"},
        {"signs",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%+d % d %+d %i", 5, 5, -5, -42);
         },
         u"+5  5 -5 -42"},
        {"bases",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%x %X %o %#x %#o %u", 255u, 255u, 8u, 255u, 8u, 4294967295u);
         },
         u"ff FF 10 0xff 010 4294967295"},
        {"width and precision",
         [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"%5.3d|%-5d|%05d", 7, 7, -7); },
         u"  007|7    |-0007"},
        {"short and char lengths",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%hd %hu %hhu", 65535, 65537, 257);
         },
         u"-1 1 1"},
        {"long long",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%lld %llu %llX", LLONG_MIN, ULLONG_MAX,
                               0x1122334455667788ull);
         },
         u"-9223372036854775808 18446744073709551615 1122334455667788"},
        {"characters",
         [](char16_t* b, std::size_t n) {
             return FormatWide(b, n, u"%c%c%3c", u'a', u'\u03A9', u'z');
         },
         u"a\u03A9  z"},
        {"percent", [](char16_t* b, std::size_t n) { return FormatWide(b, n, u"100%%"); }, u"100%"},
        {"empty", [](char16_t* b, std::size_t n) { return FormatWide(b, n, u""); }, u""},
    };
    for (const auto& c : cases) {
        char16_t buffer[80];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(c.format(buffer, 80), static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(Show(buffer), Show(c.expected)) << c.name;
    }
}

TEST(PlatformText, FormatWideThatDoesNotFitIsCutAndTerminated) {
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(FormatWide(buffer, 5, u"%s", u"abcd"), 4);
    EXPECT_EQ(Show(buffer), "abcd");

    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(FormatWide(buffer, 4, u"%s", u"abcd"), -1);
    EXPECT_EQ(Show(buffer), "abc");
    EXPECT_EQ(buffer[4], u'#');

    EXPECT_EQ(FormatWide(buffer, 1, u"%d", 1), -1);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(FormatWide(buffer, 0, u"x"), -1);
}

TEST(PlatformText, FormatWideRefusesWhatItDoesNotSupport) {
    char16_t buffer[32];
    EXPECT_EQ(FormatWide(buffer, 32, u"a%eb", 1.0), -1);
    EXPECT_EQ(Show(buffer), "a");
    EXPECT_EQ(FormatWide(buffer, 32, u"%*d", 3, 1), -1);
    EXPECT_EQ(FormatWide(buffer, 32, u"%hs", "narrow"), -1); // would be read as a wide text
    EXPECT_EQ(FormatWide(buffer, 32, u"%99999999d", 1), -1);
    EXPECT_EQ(FormatWide(buffer, 32, u"100%"), -1);
    EXPECT_EQ(FormatWide(buffer, 32, nullptr), -1);
    EXPECT_EQ(buffer[0], 0);
}

} // namespace
