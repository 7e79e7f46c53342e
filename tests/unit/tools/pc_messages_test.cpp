// pclink's message assembly and parsing: messages from the launcher arrive in pieces of any
// size; only a carriage return ends one.
#include "tools/pclink/pc_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using pclink::Kind;
using pclink::Message;

// Feeds the pieces one after another, as reads would return them.
std::vector<Message> FeedAll(const std::vector<std::string>& pieces, std::string* rest = nullptr) {
    std::vector<Message> all;
    std::string pending;
    bool discarding = false;
    for (const std::string& piece : pieces) {
        pclink::Assembly a = pclink::Assemble(pending, discarding, piece);
        all.insert(all.end(), a.messages.begin(), a.messages.end());
        pending = a.rest;
        discarding = a.discarding;
    }
    if (rest != nullptr) {
        *rest = pending;
    }
    return all;
}

TEST(PcMessages, AssemblyFromPieces) {
    const std::string overlong(pclink::kMaxMessage + 500, 'x');
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<Message> messages;
        std::string rest;
    };
    const Case cases[] = {
        {"every kind in one piece",
         {"resp_ok\rresp_msgcr_Hello\rresp_msg_Checking...\rresp_prog_4217\rresp_stat_ok\r"
          "resp_stat_ng\r"},
         {{Kind::Ok, "", 0},
          {Kind::Line, "Hello", 0},
          {Kind::Step, "Checking...", 0},
          {Kind::Progress, "", 4217},
          {Kind::StatOk, "", 0},
          {Kind::StatNg, "", 0}},
         ""},
        {"split inside the prefix, the text and before the carriage return",
         {"resp_m", "sgcr_Hel", "lo", "\rresp_prog_1", "0000", "\r"},
         {{Kind::Line, "Hello", 0}, {Kind::Progress, "", 10000}},
         ""},
        {"one byte a read", {"r", "e", "s", "p", "_", "o", "k", "\r"}, {{Kind::Ok, "", 0}}, ""},
        {"an unfinished message waits",
         {"resp_ok\rresp_msgcr_half"},
         {{Kind::Ok, "", 0}},
         "resp_msgcr_half"},
        {"a line feed ends nothing, it is part of the message",
         {"resp_ok\n", "resp_msgcr_a\nb\r"},
         {{Kind::Unknown, "resp_ok\nresp_msgcr_a\nb", 0}},
         ""},
        {"zero bytes are skipped",
         {std::string("resp_\0ok\r\0\0resp_stat_ok\r", 24)},
         {{Kind::Ok, "", 0}, {Kind::StatOk, "", 0}},
         ""},
        {"empty messages and unknown ones",
         {"\r\rRESP_OK\rresp_oks\rresp_prog_\rresp_prog_12x\r"},
         {{Kind::Unknown, "", 0},
          {Kind::Unknown, "", 0},
          {Kind::Unknown, "RESP_OK", 0},
          {Kind::Unknown, "resp_oks", 0},
          {Kind::Unknown, "resp_prog_", 0},
          {Kind::Unknown, "resp_prog_12x", 0}},
         ""},
        {"an empty step and line keep their kind",
         {"resp_msg_\rresp_msgcr_\r"},
         {{Kind::Step, "", 0}, {Kind::Line, "", 0}},
         ""},
        {"overlong garbage is reported once and dropped up to its carriage return",
         {overlong.substr(0, 700), overlong.substr(700), "\rresp_ok\r"},
         {{Kind::Overlong, std::string(32, 'x'), 0}, {Kind::Ok, "", 0}},
         ""},
        {"the longest message the launcher sends is whole",
         {"resp_msgcr_" + std::string(1023, 'y') + "\r"},
         {{Kind::Line, std::string(1023, 'y'), 0}},
         ""},
        {"code page bytes pass unchanged",
         {"resp_msgcr_\xE9t\xE9 \x80\r"},
         {{Kind::Line, "\xE9t\xE9 \x80", 0}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rest;
        std::vector<Message> got = FeedAll(c.pieces, &rest);
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(PcMessages, CodePagesAndTerminalSafety) {
    struct Case {
        std::string bytes;
        pclink::CodePage page;
        std::string utf8;
    };
    const Case cases[] = {
        {"Gr\xFC\xDF"
         "e \x80 \x93q\x94",
         pclink::CodePage::Windows1252,
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        // Bytes without a character in Windows-1252; in UTF-8 one U+FFFD for each maximal
        // ill-formed part (a stray byte, a sequence cut short).
        {"\x81\x8D", pclink::CodePage::Windows1252, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80\xE9", pclink::CodePage::Latin1, "\xC2\x80\xC3\xA9"},
        {"\xC3\xA9\xFF\xE2\x82", pclink::CodePage::Utf8, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pclink::ToUtf8(c.bytes, c.page), c.utf8) << c.bytes;
    }
    // An escape sequence from the line never reaches the terminal as one; C1 controls
    // (0x9B starts a sequence on some terminals) neither.
    EXPECT_EQ(pclink::ForTerminal("a\x1B[2Jb\tc\xC2\x9B"
                                  "d"),
              "a\xEF\xBF\xBD[2Jb\tc\xEF\xBF\xBD"
              "d");
    pclink::CodePage page;
    EXPECT_FALSE(pclink::CodePageFromNumber(437, page));
}

TEST(PcMessages, JsonAndProgressForms) {
    auto line = nlohmann::json::parse(
        pclink::FormatJson({Kind::Line, "caf\xE9 \x1B", 0}, pclink::CodePage::Windows1252, 1.25));
    EXPECT_EQ(line["kind"], "line");
    EXPECT_EQ(line["text"], "caf\xC3\xA9 \x1B");
    EXPECT_DOUBLE_EQ(line["time"].get<double>(), 1.25);
    auto progress = nlohmann::json::parse(
        pclink::FormatJson({Kind::Progress, "", 5000}, pclink::CodePage::Windows1252, 0));
    EXPECT_EQ(progress["value"], 5000);
    EXPECT_FALSE(progress.contains("text"));

    struct Case {
        long value;
        const char* percent;
        const char* bar;
    };
    const Case cases[] = {{0, "0.00%", "[..........]"},       {4217, "42.17%", "[####......]"},
                          {10000, "100.00%", "[##########]"}, {-5, "0.00%", "[..........]"},
                          {99999, "100.00%", "[##########]"}, {5, "0.05%", "[..........]"}};
    for (const Case& c : cases) {
        EXPECT_EQ(pclink::Percent(c.value), c.percent) << c.value;
        EXPECT_EQ(pclink::ProgressBar(c.value, 10), c.bar) << c.value;
    }
}

} // namespace
