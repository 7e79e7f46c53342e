// UTF-16 <-> UTF-8 conversion, strict and lenient.
#include "instrument/link/utf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// One conversion: the input, whether it is well formed (the strict conversion succeeds), and the
// result of the lenient conversion, which the strict one gives too when the input is well formed.
template <class In, class Out> struct Case {
    In in;
    bool wellFormed;
    Out out;
};

// Runs convert(in, out, strict) both ways on each case, each time into an output that is not
// empty yet.
template <class In, class Out, std::size_t N, class Convert>
void ExpectConversions(const Case<In, Out> (&cases)[N], Convert convert) {
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        std::basic_string<typename Out::value_type> out(3, 'x');
        EXPECT_TRUE(convert(c.in, out, false));
        EXPECT_EQ(out, c.out);

        out.assign(3, 'x');
        EXPECT_EQ(convert(c.in, out, true), c.wellFormed);
        if (c.wellFormed) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST(Utf, Utf8ToUtf16StrictAndLenient) {
    const Case<std::string_view, std::u16string_view> cases[] = {
        {""sv, true, u""sv},
        {"a\0b"sv, true, u"a\0b"sv},
        {"\xC2\x80"sv, true, u"\u0080"sv},
        {"\xC3\xA4"sv, true, u"\u00E4"sv},
        {"\xDF\xBF"sv, true, u"\u07FF"sv},
        {"\xE0\xA0\x80"sv, true, u"\u0800"sv},
        {"\xE2\x82\xAC"sv, true, u"\u20AC"sv},
        {"\xED\x9F\xBF"sv, true, u"\uD7FF"sv},
        {"\xEE\x80\x80"sv, true, u"\uE000"sv},
        {"\xEF\xBF\xBD"sv, true, u"\uFFFD"sv}, // a real replacement character is well formed
        {"\xEF\xBF\xBF"sv, true, u"\uFFFF"sv},
        {"\xF0\x90\x80\x80"sv, true, u"\U00010000"sv},
        {"\xF0\x9F\x98\x80"sv, true, u"\xD83D\xDE00"sv},
        {"\xF4\x8F\xBF\xBF"sv, true, u"\U0010FFFF"sv},
        {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"sv, true, u"a\u00E4\u20AC\U0001F600"sv},
        // Bytes that never start a sequence.
        {"\x80"sv, false, u"\uFFFD"sv},
        {"a\xBF"
         "b"sv,
         false, u"a\uFFFDb"sv},
        {"a\xFF"
         "b"sv,
         false, u"a\uFFFDb"sv},
        {"\xC1\xBF"sv, false, u"\uFFFD\uFFFD"sv},
        {"\xF5\x80\x80\x80"sv, false, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        // Overlong forms.
        {"\xC0\xAF"sv, false, u"\uFFFD\uFFFD"sv},
        {"\xE0\x80\xAF"sv, false, u"\uFFFD\uFFFD\uFFFD"sv},
        {"\xE0\x9F\xBF"sv, false, u"\uFFFD\uFFFD\uFFFD"sv},
        {"\xF0\x8F\xBF\xBF"sv, false, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        // Encoded surrogates, also as a pair, and a value above U+10FFFF.
        {"\xED\xA0\x80"sv, false, u"\uFFFD\uFFFD\uFFFD"sv},
        {"\xED\xBF\xBF"sv, false, u"\uFFFD\uFFFD\uFFFD"sv},
        {"\xED\xA0\xBD\xED\xB8\x80"sv, false, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        {"\xF4\x90\x80\x80"sv, false, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
        // Sequences cut short: their well-formed start becomes one replacement.
        {"\xC3"sv, false, u"\uFFFD"sv},
        {"\xE2\x82"sv, false, u"\uFFFD"sv},
        {"\xE2\x82z"sv, false, u"\uFFFDz"sv},
        {"\xF0\x9F\x98"sv, false, u"\uFFFD"sv},
        {"\xF0\x9F\x98"
         "a"sv,
         false, u"\uFFFDa"sv},
        {"ab\xC3"sv, false, u"ab\uFFFD"sv},
        {"\xC3\xC3\xA4"sv, false, u"\uFFFD\u00E4"sv},
        {"\xE2\x82\xF0\x9F\x98\x80"sv, false, u"\uFFFD\U0001F600"sv},
        {"\xE2\x82\xAC\x80"sv, false, u"\u20AC\uFFFD"sv}, // one continuation byte too many
    };
    ExpectConversions(cases, [](std::string_view in, std::u16string& out, bool strict) {
        return instrument::Utf8ToUtf16(in, out, strict);
    });
}

TEST(Utf, Utf16ToUtf8StrictAndLenient) {
    const Case<std::u16string_view, std::string_view> cases[] = {
        {u""sv, true, ""sv},
        {u"a\0b"sv, true, "a\0b"sv},
        {u"a\u00E4\u20AC\U0001F600"sv, true, "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
        {u"\u07FF\u0800\uFFFD\uFFFF"sv, true, "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBF"sv},
        {u"\U00010000\U0010FFFF"sv, true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv},
        // Lone surrogates: each unit becomes one replacement.
        {u"\xDC00"sv, false, "\xEF\xBF\xBD"sv},
        {u"a\xD800"sv, false, "a\xEF\xBF\xBD"sv},
        {u"\xD800z"sv, false, "\xEF\xBF\xBDz"sv},
        {u"\xDBFF\xDBFF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {u"\xDC00\xD800"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv}, // the wrong way round
        {u"\xD800\xD800\xDC00"sv, false, "\xEF\xBF\xBD\xF0\x90\x80\x80"sv},
        {u"\xD83D\xDE00\xDE00"sv, false, "\xF0\x9F\x98\x80\xEF\xBF\xBD"sv},
    };
    ExpectConversions(cases, [](std::u16string_view in, std::string& out, bool strict) {
        return instrument::Utf16ToUtf8(in, out, strict);
    });
}

// Every scalar value survives the way there and back.
TEST(Utf, EveryScalarValueConvertsBothWays) {
    std::u16string all;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        if (c >= 0x10000) {
            all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            all += static_cast<char16_t>(c);
        }
    }
    std::string utf8;
    ASSERT_TRUE(instrument::Utf16ToUtf8(all, utf8));
    // 128 one-byte, 1920 two-byte, 61440 three-byte and 1048576 four-byte forms.
    EXPECT_EQ(utf8.size(), 128u + 1920u * 2 + 61440u * 3 + 1048576u * 4);
    std::u16string back;
    ASSERT_TRUE(instrument::Utf8ToUtf16(utf8, back));
    EXPECT_TRUE(back == all); // not EXPECT_EQ: a failure would print all of it
}

} // namespace
