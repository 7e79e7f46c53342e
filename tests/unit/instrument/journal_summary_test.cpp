// The rehearsal summary read from journals: launcher runs with their start stage, result and
// end, the restarts and the overall result.
#include "instrument/server/journal_summary.h"

#include "instrument/link/journal.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using instrument::Json;

Json Start(int pid, const std::string& path, const std::string& line, int owner, int ms = 0) {
    return {{"kind", "program_start"}, {"pid", pid},     {"path", path},
            {"command_line", line},    {"owner", owner}, {"ms", ms}};
}
Json Caption(int pid) {
    return {{"kind", "caption"}, {"pid", pid}, {"text", "Setup Launcher   Version 3.55"}};
}
Json Log(int pid, const std::string& text) {
    return {{"kind", "log"}, {"pid", pid}, {"text", text}};
}
Json Command(int pid, const std::string& input) {
    return {{"kind", "device_request"},
            {"pid", pid},
            {"code", 0xFFFFFE88u},
            {"input", input},
            {"result", true}};
}
Json Restart(int value, int ms) {
    return {{"kind", "restart"}, {"value", value}, {"ms", ms}};
}
Json Exit(int pid, std::uint32_t code, bool signalled = false) {
    Json e = {{"kind", "program_exit"}, {"pid", pid}, {"exit_code", code}};
    if (signalled) {
        e["signal"] = 9;
    }
    return e;
}

const std::string kStaged = "\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";

TEST(JournalSummary, TwoStageUpdateWithStagingAndAHandedOverRestart) {
    std::vector<Json> journal = {
        {{"kind", "boot"}, {"ms", 0}},
        Start(10, "\\Storage Card\\Setup.exe", "", 0),
        Caption(10),
        Log(10, "Preparing..."),
        Start(11, kStaged, " /NOCONFIRM", 10),
        Caption(11),
        Exit(10, 0),
        Log(11, "Checking Product..."),
        Log(11, "End\r\n"),
        Command(11, std::string(200, '0')),
        {{"kind", "relaunch_registration"}},
        Log(11, "SUCCESS\r\n"),
        Command(11, "01000000"),
        Restart(1, 5000),
        Exit(11, 137, true),
        Start(12, kStaged, " /NOCONFIRM /l2", 0),
        Caption(12),
        Start(13, "\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe", "/child_lc", 12),
        Log(12, "SUCCESS\r\n"),
        {{"kind", "dialog_end"}, {"pid", 12}},
        Exit(12, 0),
        Command(14, "01000000"),
        Restart(1, 8500),
    };
    journal[0]["ms"] = 0;
    instrument::JournalSummary s = instrument::SummariseJournal(journal);
    ASSERT_EQ(s.runs.size(), 3u);
    EXPECT_TRUE(s.runs[0].staged);
    EXPECT_EQ(s.runs[0].end, "closed (exit 0)");
    EXPECT_EQ(s.runs[1].startStage, 0u);
    EXPECT_TRUE(s.runs[1].relaunchAsked);
    EXPECT_EQ(s.runs[1].result, "SUCCESS");
    // Killed by its own restart: the restart is what it ended with.
    EXPECT_EQ(s.runs[1].end, "restart 1");
    EXPECT_EQ(s.runs[2].startStage, 2u);
    EXPECT_FALSE(s.runs[2].relaunchAsked);
    EXPECT_EQ(s.runs[2].end, "closed");
    ASSERT_EQ(s.restarts.size(), 2u);
    EXPECT_EQ(s.restarts[0], "value 1 by " + kStaged);
    EXPECT_EQ(s.restarts[1], "value 1 by an unknown program");
    EXPECT_EQ(s.programsStarted, 4);
    EXPECT_DOUBLE_EQ(s.seconds, 8.5);
    EXPECT_EQ(s.result, "SUCCESS");
    const std::string text = instrument::FormatSummary(s);
    EXPECT_NE(text.find("  \\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe /NOCONFIRM /l2\n"
                        "      from stage 2: SUCCESS; closed\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("result: SUCCESS\n"), std::string::npos);
    // The same for scripts.
    const Json json = instrument::SummaryJson(s);
    ASSERT_EQ(json["runs"].size(), 3u);
    EXPECT_TRUE(json["runs"][0]["staged"]);
    EXPECT_TRUE(json["runs"][0]["result"].is_null());
    EXPECT_EQ(json["runs"][1]["end"], "restart 1");
    EXPECT_TRUE(json["runs"][1]["relaunch_registered"]);
    EXPECT_EQ(json["runs"][2]["command_line"], " /NOCONFIRM /l2");
    EXPECT_EQ(json["runs"][2]["start_stage"], 2);
    EXPECT_EQ(json["restarts"][0], "value 1 by " + kStaged);
    EXPECT_EQ(json["programs_started"], 4);
    EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), 8.5);
    EXPECT_EQ(json["result"], "SUCCESS");
    EXPECT_TRUE(json["success"]);
}

TEST(JournalSummary, EndsAndResultsOfSingleRuns) {
    struct Case {
        const char* what;
        std::string commandLine;
        std::vector<Json> tail; // entries after the launcher (pid 20) started
        unsigned stage;
        std::string end;
        std::string result;
    };
    const Case cases[] = {
        {"failed, the operator's OK restarts",
         "/L1",
         {Log(20, "Checking Product..."), Log(20, "ERROR\r\n"), Command(20, "01000000"),
          Restart(1, 10), Exit(20, 137, true)},
         1,
         "restart 1",
         "ERROR"},
        {"killed by the operator",
         "-l2",
         {Log(20, "Setting tool..."), Exit(20, 137, true)},
         2,
         "killed (signal 9)",
         ""},
        {"own error text",
         "/LC /l9",
         {Log(20, "ERROR: Not enough space on the system area"), Exit(20, 0)},
         9,
         "closed (exit 0)",
         "ERROR: Not enough space on the system area"},
        {"closed with an exit code of all 32 bits",
         "/L9",
         {Log(20, "ERROR\r\n"), Exit(20, 0xFFFFFFFFu)},
         9,
         "closed (exit 4294967295)",
         "ERROR"},
        {"still running", "/NOCONFIRM", {Log(20, "Setup for Installer...")}, 0, "running", ""},
        {"closed, then ended by a restart it did not ask for",
         "/l2",
         {Log(20, "SUCCESS\r\n"),
          {{"kind", "dialog_end"}, {"pid", 20}},
          Command(21, "01000000"),
          Restart(1, 10),
          Exit(20, 137, true)},
         2,
         "closed",
         "SUCCESS"},
        {"not an option", "x/L4 /L-7", {}, 0, "running", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json> journal = {Start(20, kStaged, c.commandLine, 0), Caption(20)};
        journal.insert(journal.end(), c.tail.begin(), c.tail.end());
        instrument::JournalSummary s = instrument::SummariseJournal(journal);
        ASSERT_EQ(s.runs.size(), 1u);
        EXPECT_EQ(s.runs[0].startStage, c.stage);
        EXPECT_EQ(s.runs[0].end, c.end);
        EXPECT_EQ(s.runs[0].result, c.result);
        EXPECT_EQ(s.result, c.result);
        EXPECT_NE(instrument::FormatSummary(s).find(
                      "result: " + (c.result.empty() ? std::string("none") : c.result)),
                  std::string::npos);
    }
}

// How a run ended when its end is not an exit of its own: refused by the operator, cut off by
// its instrument's end, or killed by a reset together with its children.
TEST(JournalSummary, RunsDeclinedInterruptedOrEndedByAReset) {
    const Json confirm = {{"kind", "message_box"},
                          {"pid", 20},
                          {"text", "Do you update all software?"},
                          {"caption", "Confirm"},
                          {"answer", "No"}};
    Json confirmed = confirm;
    confirmed["answer"] = "Yes";
    struct Case {
        const char* what;
        std::vector<Json> tail; // after the start of the launcher, pid 20
        bool instrumentRunning;
        std::size_t runs;
        std::string end; // of the first run
        std::string text;
    };
    const Case cases[] = {
        {"the operator answered No",
         {confirm, Exit(20, 0)},
         false,
         1,
         "declined",
         "from stage 0: no result; declined\n"},
        {"Yes, then no dialog: no launcher run", {confirmed, Exit(20, 1)}, false, 0, "", ""},
        {"the instrument was killed under it, then booted again",
         {Caption(20), Log(20, "Setting tool..."), {{"kind", "boot"}, {"after", "power loss"}}},
         false,
         1,
         "interrupted",
         "from stage 0: no result; interrupted\n"},
        {"the journal ends and the instrument has stopped",
         {Caption(20)},
         false,
         1,
         "interrupted",
         "; interrupted\n"},
        {"the journal ends while the instrument runs",
         {Caption(20)},
         true,
         1,
         "running",
         "; running\n"},
        {"killed by a restart after its child was reaped",
         {Caption(20),
          Start(21, "\\Windows\\packfolder.exe", "/up x", 20),
          Command(22, "01000000"),
          Restart(1, 10),
          Exit(21, 0xC0000005u, true),
          Exit(20, 0xC0000005u, true),
          {{"kind", "reset_done"}, {"relaunch", false}}},
         false,
         1,
         "ended by the restart",
         "; ended by the restart\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json> journal = {{{"kind", "boot"}}, Start(20, kStaged, "/NOCONFIRM", 0)};
        journal.insert(journal.end(), c.tail.begin(), c.tail.end());
        instrument::JournalSummary s = instrument::SummariseJournal(journal, c.instrumentRunning);
        ASSERT_EQ(s.runs.size(), c.runs);
        if (c.runs > 0) {
            EXPECT_EQ(s.runs[0].end, c.end);
            EXPECT_NE(instrument::FormatSummary(s).find(c.text), std::string::npos)
                << instrument::FormatSummary(s);
        }
    }
}

TEST(JournalSummary, TheResetButtonEndsALauncherUnderPcControlAndItsChild) {
    // Under PC control the launcher stays after its result; the operator's reset ends it and
    // its child, in either order, before the reset is done.
    instrument::JournalSummary s =
        instrument::SummariseJournal({Start(20, kStaged, "/RM /l2", 0),
                                      Caption(20),
                                      Log(20, "SUCCESS\r\n"),
                                      Start(21, "\\Windows\\helper.exe", "", 20),
                                      {{"kind", "restart"}, {"by", "operator"}, {"ms", 10}},
                                      Exit(21, 137, true),
                                      Exit(20, 137, true),
                                      {{"kind", "reset_done"}, {"relaunch", false}},
                                      Start(22, kStaged, "/l3", 0),
                                      Caption(22),
                                      Exit(22, 137, true)});
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[0].end, "ended by the reset button");
    EXPECT_EQ(s.runs[0].result, "SUCCESS");
    // Killed after the reset was done: not the reset button's doing.
    EXPECT_EQ(s.runs[1].end, "killed (signal 9)");
    ASSERT_EQ(s.restarts.size(), 1u);
    EXPECT_EQ(s.restarts[0], "reset button, by the operator");
    EXPECT_NE(instrument::FormatSummary(s).find("restarts: 1\n  reset button, by the operator\n"),
              std::string::npos);
}

TEST(JournalSummary, ProgramsThatShowNoLauncherWindowAreNoLauncherRuns) {
    instrument::JournalSummary s = instrument::SummariseJournal(
        {Start(30, "\\Windows\\packfolder.exe", "/up x", 0),
         Exit(30, 0),
         {{"kind", "caption"}, {"pid", 31}, {"text", "Setup Launcher"}}});
    EXPECT_TRUE(s.runs.empty());
    EXPECT_EQ(s.programsStarted, 1);
    EXPECT_EQ(s.result, "");
}

// After a launcher's failed update, a program that journals the launcher's caption and
// "SUCCESS" changes the result only when the instrument started it as a launcher.
TEST(JournalSummary, ResultsBelongOnlyToProgramsStartedAsLaunchers) {
    const std::string kCard = "\\Storage Card\\Setup.exe";
    struct Case {
        const char* what;
        std::vector<Json> starts; // pid 11 is the one that journals caption and "SUCCESS"
        bool aLauncher;
    };
    const Case cases[] = {
        {"a setup program of the launcher",
         {Start(11, "\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe", "", 10)},
         false},
        {"a program a setup program started as the staged copy's path",
         {Start(12, "\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe", "", 10),
          Start(11, kStaged, "", 12)},
         false},
        {"a program a setup program started as the launcher's file",
         {Start(12, "\\ROMDisk2\\Temp\\SetupKVR\\App\\Setup.exe", "", 10),
          Start(11, kCard, "", 12)},
         false},
        {"a program that was never started", {}, false},
        {"the launcher's staged copy", {Start(11, kStaged, " /NOCONFIRM", 10)}, true},
        {"the staged copy, named in another case",
         {Start(11, "\\romdisk\\temp\\setupkvr\\setupmain.exe", " /NOCONFIRM", 10)},
         true},
        {"the launcher file started again by itself", {Start(11, kCard, " /NCP", 10)}, true},
        {"a relaunch", {Start(11, kStaged, " /NOCONFIRM /l2", 0)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json> journal = {{{"kind", "boot"}},
                                     Start(10, kCard, "", 0),
                                     Caption(10),
                                     Log(10, "ERROR: File not found\r\n")};
        journal.insert(journal.end(), c.starts.begin(), c.starts.end());
        journal.insert(journal.end(), {Caption(11), Log(11, "SUCCESS\r\n")});
        const instrument::JournalSummary s = instrument::SummariseJournal(journal);
        EXPECT_EQ(s.runs.size(), c.aLauncher ? 2u : 1u);
        EXPECT_EQ(s.result, c.aLauncher ? "SUCCESS" : "ERROR: File not found");
    }
}

TEST(JournalSummary, BootsAfterPowerLossAreTold) {
    const Json lost = {{"kind", "boot"}, {"after", "power loss"}};
    const Json clean = {{"kind", "boot"}};
    EXPECT_EQ(
        instrument::FormatSummary(instrument::SummariseJournal({clean, clean})).find("power loss"),
        std::string::npos);
    instrument::JournalSummary once = instrument::SummariseJournal({clean, lost, clean});
    EXPECT_EQ(once.bootsAfterPowerLoss, 1);
    EXPECT_NE(instrument::FormatSummary(once).find("boot after power loss\n"), std::string::npos);
    EXPECT_NE(instrument::FormatSummary(instrument::SummariseJournal({lost, lost}))
                  .find("boot after power loss (2 times)\n"),
              std::string::npos);
}

// A line that is no well-formed entry is skipped and counted by every reader of the journal
// (the summary, `journal --kind`, the writer that continues the numbering) and breaks none.
TEST(JournalReading, DamagedLinesAreSkippedAndCounted) {
    struct Case {
        const char* line;
        bool damaged;
    } cases[] = {
        {R"({"kind":5})", true},
        {R"({"kind":null,"pid":1})", true},
        {R"({"pid":1,"text":"SUCCESS\r\n"})", true},
        {"not json", true},
        {R"([{"kind":"log"}])", true},
        {R"("kind")", true},
        {R"({"kind":"log","pid":1,"text":"SUCC)", true}, // cut short
        {R"({"kind":"log","seq":"7"})", true},
        {R"({"kind":"log","ms":1.5})", true},
        {R"({"kind":"program_start","pid":"10","path":"\\x.exe"})", true},
        {R"({"kind":"program_start","pid":10,"command_line":7})", true},
        {R"({"kind":"program_start","pid":10,"owner":"0"})", true},
        {R"({"kind":"log","pid":1,"text":["SUCCESS"]})", true},
        {R"({"kind":"caption","pid":1,"text":{}})", true},
        {R"({"kind":"device_request","pid":1,"code":"x","result":true})", true},
        {R"({"kind":"device_request","pid":1,"input":0,"result":true})", true},
        {R"({"kind":"device_request","pid":1,"code":1,"result":1})", true},
        {R"({"kind":"restart","value":"1"})", true},
        {R"({"kind":"program_exit","pid":1,"exit_code":true})", true},
        {R"({"kind":"program_exit","pid":1,"signal":"9"})", true},
        {R"({"kind":"boot","after":1})", true},
        // Fields that only other kinds give a type keep their own.
        {R"({"kind":"dialog_end","pid":1,"result":2})", false},
        {R"({"kind":"file_copy","result":false,"text":3,"extra":[1]})", false},
        {"", false}, // an empty line is no entry, and no damage either
    };
    const auto file = std::filesystem::temp_directory_path() /
                      ("journal_reading_" + std::to_string(getpid()) + ".jsonl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        {
            std::ofstream out(file, std::ios::trunc | std::ios::binary);
            out << R"({"kind":"boot","seq":1,"ms":0})" << '\n'
                << c.line << '\n'
                << R"({"kind":"log","pid":4,"text":"SUCCESS\r\n","seq":2,"ms":5})" << '\n';
        }
        std::size_t damaged = 99;
        std::vector<Json> entries = instrument::ReadJournal(file, &damaged);
        EXPECT_EQ(damaged, c.damaged ? 1u : 0u);
        const bool kept = !c.damaged && c.line[0] != '\0';
        ASSERT_EQ(entries.size(), kept ? 3u : 2u);
        EXPECT_EQ(entries.back().value("text", ""), "SUCCESS\r\n");
        EXPECT_NO_THROW(instrument::FormatSummary(instrument::SummariseJournal(entries)));
        // The instrument booting on that journal numbers on from the highest good line.
        EXPECT_NO_THROW(instrument::JournalWriter(file).Write({{"kind", "boot"}}));
        EXPECT_EQ(instrument::ReadJournal(file).back().value("seq", 0), 3);
    }
    std::filesystem::remove(file);
}

// The instrument booting on a journal numbers on from the last good line, which it finds from
// the file's end: whatever lies before, and whether that line ends in the first block read.
TEST(JournalWriting, NumberingContinuesFromTheLastGoodLine) {
    const std::string good = R"({"kind":"log","pid":4,"text":"x","seq":7,"ms":5})";
    const std::string filler =
        R"({"kind":"log","pid":4,"text":")" + std::string(200, 'a') + R"(","seq":3,"ms":1})";
    std::string longText(70000, 'b'); // longer than a block
    struct Case {
        const char* name;
        std::string text;    // the journal before the boot
        std::uint64_t next;  // the seq of the first new entry
        std::size_t damaged; // damaged lines afterwards
    } cases[] = {
        {"none", "", 1, 0},
        {"good last line", good + "\n", 8, 0},
        {"carriage return", good + "\r\n", 8, 0},
        {"cut short at the end", good + "\n" + R"({"kind":"log","seq":9)", 8, 1},
        {"damaged lines at the end", good + "\nnot json\n{\"seq\":9}\n\n", 8, 2},
        {"entry without a seq last", good + "\n" + R"({"kind":"beep","pid":4})" + "\n", 8, 0},
        {"last line longer than a block",
         good + "\n" + R"({"kind":"log","pid":4,"seq":12,"text":")" + longText + "\"}\n", 13, 0},
        {"good line blocks before the end", good + "\n" + longText + "\n" + longText, 8, 2},
        {"many lines before",
         [&] {
             std::string text;
             for (int i = 0; i < 2000; ++i) {
                 text += filler + "\n";
             }
             return text + good + "\n";
         }(),
         8, 0},
    };
    const auto file = std::filesystem::temp_directory_path() /
                      ("journal_writing_" + std::to_string(getpid()) + ".jsonl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (!c.text.empty()) {
            std::ofstream(file, std::ios::binary) << c.text;
        }
        {
            instrument::JournalWriter writer(file);
            writer.Write({{"kind", "boot"}});
            // In the file while the writer lives: the journal's readers see it at once.
            std::size_t damaged = 99;
            std::vector<Json> entries = instrument::ReadJournal(file, &damaged);
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.back().value("kind", ""), "boot");
            EXPECT_EQ(entries.back().value("seq", std::uint64_t{0}), c.next);
            EXPECT_EQ(damaged, c.damaged);
            writer.WriteFields(R"("code":1,"device":"GIO1:","input":"","kind":"device_request")"
                               R"(,"last_error":0)",
                               R"("pid":4,"result":true)");
            // A shorter line after a longer one: nothing of the first is left in it.
            writer.WriteFields(R"("code":2,"kind":"device_request")", R"("pid":-1)");
        }
        std::size_t damagedAfter = 99;
        std::vector<Json> entries = instrument::ReadJournal(file, &damagedAfter);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(damagedAfter, c.damaged);
        const Json& shorter = entries.back();
        EXPECT_EQ(shorter.value("seq", std::uint64_t{0}), c.next + 2);
        EXPECT_EQ(shorter.value("code", 0), 2);
        EXPECT_EQ(shorter.value("pid", 0), -1);
        EXPECT_EQ(shorter.size(), 5u) << shorter.dump();
        const Json& last = entries[entries.size() - 2];
        EXPECT_EQ(last.value("seq", std::uint64_t{0}), c.next + 1);
        EXPECT_EQ(last.value("kind", ""), "device_request");
        EXPECT_TRUE(last.value("result", false));
        EXPECT_TRUE(last.contains("ms"));
        // The text entry reads as one that Write made.
        Json again = last;
        EXPECT_EQ(again.dump(), (Json{{"code", 1},
                                      {"device", "GIO1:"},
                                      {"input", ""},
                                      {"kind", "device_request"},
                                      {"last_error", 0},
                                      {"ms", last["ms"]},
                                      {"pid", 4},
                                      {"result", true},
                                      {"seq", c.next + 1}})
                                    .dump());
    }
    std::filesystem::remove(file);
}

} // namespace
