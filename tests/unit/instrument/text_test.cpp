// The journal's field text: hex dumps and numbers appended to a line in place.
#include "instrument/link/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(JournalText, NumbersAndHexAppendAfterWhatTheLineHolds) {
    struct Case {
        const char* name;
        void (*append)(std::string&);
        const char* expected;
    };
    const Case cases[] = {
        {"zero", [](std::string& s) { instrument::AppendDecimal(s, 0); }, "x:0"},
        {"largest unsigned",
         [](std::string& s) {
             instrument::AppendDecimal(s, std::numeric_limits<std::uint64_t>::max());
         },
         "x:18446744073709551615"},
        {"negative", [](std::string& s) { instrument::AppendSigned(s, -1); }, "x:-1"},
        {"smallest signed",
         [](std::string& s) {
             instrument::AppendSigned(s, std::numeric_limits<std::int64_t>::min());
         },
         "x:-9223372036854775808"},
        {"hex of every nibble",
         [](std::string& s) { instrument::AppendHex(s, std::string("\x01\xab\xff\x00", 4)); },
         "x:01abff00"},
        {"hex of nothing", [](std::string& s) { instrument::AppendHex(s, ""); }, "x:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "x:";
        c.append(line);
        EXPECT_EQ(line, c.expected);
    }
    EXPECT_EQ(instrument::ToHex("\x10\x9f"), "109f");
}

} // namespace
