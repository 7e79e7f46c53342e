// The launcher's system utilities, against the platform layer with a test configuration.
#include "util/system_utils.h"

#include "ce/kernel.h"
#include "ce_testing/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Show(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Keeps the process-wide setting of the platform layer as it was before each test.
class SystemUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedConfig_ = ce_internal::InstrumentConfig();
        savedModule_ = ce_internal::ModulePath();
    }
    void TearDown() override {
        ce_internal::SetConfigForTesting(savedConfig_);
        ce_internal::SetModulePathForTesting(savedModule_);
    }

    instrument::Config savedConfig_;
    std::u16string savedModule_;
};

// ---- Joining texts ----

struct JoinCase {
    const char* name;
    std::u16string initial; // for AppendText
    std::size_t capacity;
    std::vector<const char16_t*> texts;
    bool result;
    std::u16string expected;
};

bool Call(bool append, char16_t* destination, std::size_t capacity,
          const std::vector<const char16_t*>& t) {
    auto at = [&](std::size_t i) { return i < t.size() ? t[i] : nullptr; };
    return append ? AppendText(destination, capacity, at(0), at(1), at(2), at(3))
                  : JoinText(destination, capacity, at(0), at(1), at(2), at(3));
}

TEST_F(SystemUtilsTest, JoinTextPutsTextsInWholeOrNotAtAll) {
    const JoinCase cases[] = {
        {"two that fit", u"", 10, {u"abcd", u"efgh"}, true, u"abcdefgh"},
        {"ten need eleven places", u"", 10, {u"abcde", u"fghij"}, false, u"abcde"},
        {"first of capacity - 1", u"", 10, {u"123456789"}, true, u"123456789"},
        {"first of capacity", u"", 10, {u"1234567890"}, false, u""},
        {"no text at all", u"", 10, {}, true, u""},
        {"four texts", u"", 10, {u"a", u"bc", u"def", u"ghi"}, true, u"abcdefghi"},
        {"fourth does not fit", u"", 10, {u"a", u"bc", u"def", u"ghij"}, false, u"abcdef"},
        {"stops at the first absent text", u"", 10, {u"a", nullptr, u"b"}, true, u"a"},
        {"empty texts", u"", 1, {u"", u""}, true, u""},
        {"anything in capacity 1", u"", 1, {u"a"}, false, u""},
    };
    for (const auto& c : cases) {
        std::vector<char16_t> buffer(c.capacity + 4, u'#');
        EXPECT_EQ(Call(false, buffer.data(), c.capacity, c.texts), c.result) << c.name;
        EXPECT_EQ(Show(buffer.data()), Show(c.expected)) << c.name;
        // Nothing is ever written beyond the capacity.
        for (std::size_t i = c.capacity; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], u'#') << c.name;
        }
    }
}

TEST_F(SystemUtilsTest, AppendTextGoesBehindWhatTheDestinationHolds) {
    const JoinCase cases[] = {
        {"fits", u"ab", 10, {u"cd", u"ef"}, true, u"abcdef"},
        {"fills to capacity - 1", u"abcd", 10, {u"efghi"}, true, u"abcdefghi"},
        {"one too many", u"abcd", 10, {u"efghij"}, false, u"abcd"},
        {"keeps what fitted", u"ab", 6, {u"cd", u"efg"}, false, u"abcd"},
        {"nothing to add", u"abc", 4, {}, true, u"abc"},
    };
    for (const auto& c : cases) {
        std::vector<char16_t> buffer(c.capacity + 4, u'#');
        std::copy(c.initial.begin(), c.initial.end(), buffer.begin());
        buffer[c.initial.size()] = 0;
        EXPECT_EQ(Call(true, buffer.data(), c.capacity, c.texts), c.result) << c.name;
        EXPECT_EQ(Show(buffer.data()), Show(c.expected)) << c.name;
        for (std::size_t i = c.capacity; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], u'#') << c.name;
        }
    }
}

TEST_F(SystemUtilsTest, AppendTextRefusesADestinationWithoutTerminator) {
    char16_t buffer[4] = {u'a', u'b', u'c', u'd'};
    EXPECT_FALSE(AppendText(buffer, 4, u""));
    EXPECT_EQ(buffer[3], u'd');
}

// ---- Comparing and searching ----

TEST_F(SystemUtilsTest, ContainsNoCaseFoldsOnlyAsciiLetters) {
    struct Case {
        const char16_t* text;
        const char16_t* word;
        bool found;
    };
    const Case cases[] = {
        {u"\\Storage Card\\Setup.exe /NoConfirm /l2", u"/noconfirm", true},
        {u"/NOCONFIRM", u"/noconfirm", true},
        {u"/noconfirm", u"/NOCONFIRM", true},
        {u"", u"", false},
        {u"", u"a", false},
        {u"abc", u"", true},
        {u"ab", u"abc", false},
        {u"xxab", u"abc", false}, // a match may not run past the end
        {u"xyzAbC", u"abc", true},
        {u"aab", u"ab", true}, // found after a false start
        {u"[", u"{", false},   // not letters: 0x5B and 0x7B differ only in the case bit
        {u"@", u"`", false},
        {u"\u00C9", u"\u00E9", false}, // only ASCII letters are folded
        {u"\u00E9", u"\u00E9", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContainsNoCase(c.text, c.word), c.found) << Show(c.text) << " / " << Show(c.word);
    }
}

TEST_F(SystemUtilsTest, MatchPrefixComparesCountCharactersWithoutCase) {
    EXPECT_TRUE(MatchPrefix(u"COM3", u"com", 3));
    EXPECT_TRUE(MatchPrefix(u"coMx", u"COMy", 3));
    EXPECT_FALSE(MatchPrefix(u"coMx", u"COMy", 4));
    EXPECT_FALSE(MatchPrefix(u"CO", u"COM", 3));
}

// ---- Numbers ----

TEST_F(SystemUtilsTest, IsNumericTextAllowsDigitsBlanksSignsAndPoints) {
    EXPECT_TRUE(IsNumericText(u""));
    EXPECT_TRUE(IsNumericText(u" +-.0123456789"));
    EXPECT_FALSE(IsNumericText(u"3x"));
    EXPECT_FALSE(IsNumericText(u"\t3"));
    EXPECT_FALSE(IsNumericText(u"\uFF13")); // a full-width digit
}

TEST_F(SystemUtilsTest, ParseByteValueTakesDecimalNumbersUpTo255) {
    struct Case {
        const char16_t* text;
        bool ok;
        BYTE value;
    };
    const Case cases[] = {
        {u"3", true, 3},
        {u" 3", true, 3},
        {u"+3", true, 3},
        {u"+ 3", true, 3},
        {u"003", true, 3},
        {u"0", true, 0},
        {u"255", true, 255},
        {u"3 5", true, 3}, // a blank ends the number
        {u"3 .", true, 3},
        {u"3x", false, 0},
        {u"256", false, 0},
        {u"-1", false, 0},
        {u"-0", false, 0},
        {u"1.5", false, 0},
        {u"5.", false, 0},
        {u".", false, 0},
        {u". 3", false, 0},
        {u"", false, 0},
        {u"   ", false, 0},
        {u"+", false, 0},
        {u"- ", false, 0},
        {u"1+", false, 0},
        {u"+-1", false, 0},
        {u"1.2.3", false, 0},
        {u"12345678901", false, 0},
        {u"00000000003", false, 0}, // eleven digits, whatever their value
        {u"4294967295", false, 0},
        {u"4294967296", false, 0},
    };
    for (const auto& c : cases) {
        BYTE value = 77;
        EXPECT_EQ(ParseByteValue(c.text, &value), c.ok) << Show(c.text);
        EXPECT_EQ(value, c.ok ? c.value : 77) << Show(c.text);
    }
}

TEST_F(SystemUtilsTest, ParseByteValueTakesAtMost127Characters) {
    std::u16string text(126, u' ');
    text += u'7';
    BYTE value = 0;
    EXPECT_TRUE(ParseByteValue(text.c_str(), &value));
    EXPECT_EQ(value, 7);
    text.insert(0, 1, u' ');
    EXPECT_FALSE(ParseByteValue(text.c_str(), &value));
}

TEST_F(SystemUtilsTest, ParseUnsigned32TakesTenDigitsUpTo4294967295) {
    struct Case {
        const char* text;
        bool ok;
        DWORD value;
        bool negative;
    };
    const Case cases[] = {
        {"4294967295", true, 4294967295u, false},
        {"4294967296", false, 0, false},
        {"5000000000", false, 0, false},
        {"0000000001", true, 1, false},
        {"-17", true, 17, true},
        {" - 17 ", true, 17, true},
        {"-0", true, 0, true},
        {"99999999999", false, 0, false},
        {"1.0", false, 0, false},
        {"abc", false, 0, false},
    };
    for (const auto& c : cases) {
        DWORD value = 123;
        bool negative = !c.negative;
        EXPECT_EQ(ParseUnsigned32(c.text, &value, &negative), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.ok) {
            EXPECT_EQ(negative, c.negative) << c.text;
        }
    }
}

TEST_F(SystemUtilsTest, ParseUnsigned32TakesAtMost128Bytes) {
    std::string text(127, ' ');
    text += '9';
    DWORD value = 0;
    EXPECT_TRUE(ParseUnsigned32(text.c_str(), &value, nullptr));
    EXPECT_EQ(value, 9u);
    text.insert(0, 1, ' ');
    EXPECT_FALSE(ParseUnsigned32(text.c_str(), &value, nullptr));
    EXPECT_EQ(value, 0u);
}

TEST_F(SystemUtilsTest, NormalizeNumberGivesSignAndBody) {
    struct Case {
        const char* text;
        bool ok;
        const char* result;
    };
    const Case cases[] = {
        {"+ 12.5 x", true, " 12.5"}, {"-7", true, "-7"}, {" .5", true, " .5"},
        {"3", true, " 3"},           {". 1", false, ""}, {"1.2.3", false, ""},
        {"1-", false, ""},           {"--1", false, ""}, {"", false, ""},
        {"  ", false, ""},           {" + ", false, ""}, {"1a", false, ""},
    };
    for (const auto& c : cases) {
        char result[32] = {};
        EXPECT_EQ(NormalizeNumber(c.text, result, sizeof result), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(result, c.result) << c.text;
        }
    }
    char small[3];
    EXPECT_TRUE(NormalizeNumber("12", small, sizeof small) == false);
    EXPECT_TRUE(NormalizeNumber("1", small, sizeof small));
    EXPECT_STREQ(small, " 1");
}

// ---- Narrow text ----

TEST_F(SystemUtilsTest, ToNarrowTextConvertsWholeOrNothing) {
    instrument::Config config;
    config.ansiCodePage = 1252;
    ce_internal::SetConfigForTesting(config);
    struct Case {
        const char16_t* text;
        std::size_t capacity;
        bool ok;
        const char* expected;
    };
    const Case cases[] = {
        {u"abc", 4, true, "abc"},
        {u"abc", 3, false, ""}, // needs as many bytes as the capacity
        {u"", 1, true, ""},
        {u"a", 1, false, ""},
        {u"\u20AC 5", 8, true, "\x80 5"},  // the euro sign of the code page
        {u"\u03A9mega", 8, true, "?mega"}, // not in the code page
    };
    for (const auto& c : cases) {
        char buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), '#');
        EXPECT_EQ(ToNarrowText(c.text, buffer, c.capacity), c.ok) << Show(c.text);
        EXPECT_STREQ(buffer, c.expected) << Show(c.text);
        EXPECT_EQ(buffer[c.capacity], '#') << Show(c.text);
    }
}

TEST_F(SystemUtilsTest, ToNarrowTextUsesTheInstrumentsCodePage) {
    instrument::Config config;
    config.ansiCodePage = 1251;
    ce_internal::SetConfigForTesting(config);
    char buffer[8];
    ASSERT_TRUE(ToNarrowText(u"\u0416", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "\xC6");
}

// ---- The launcher and its platform ----

TEST_F(SystemUtilsTest, GetLauncherFolderCutsTheLastComponent) {
    struct Case {
        const char16_t* module;
        DWORD capacity;
        bool ok;
        const char16_t* folder;
    };
    const Case cases[] = {
        {u"\\Temp\\SetupKVR\\Setup.exe", MAX_PATH, true, u"\\Temp\\SetupKVR"},
        {u"\\Setup.exe", MAX_PATH, true, u""},
        {u"Setup.exe", MAX_PATH, false, nullptr},
        {u"", MAX_PATH, false, nullptr},
        {u"\\Temp\\Setup.exe", 16, true, u"\\Temp"}, // 15 characters and the terminator
        {u"\\Temp\\Setup.exe", 15, false, nullptr},  // a cut path gives no folder
    };
    for (const auto& c : cases) {
        ce_internal::SetModulePathForTesting(c.module);
        char16_t buffer[MAX_PATH];
        EXPECT_EQ(GetLauncherFolder(buffer, c.capacity), c.ok) << Show(c.module);
        if (c.ok) {
            EXPECT_EQ(Show(buffer), Show(c.folder));
        }
    }
}

TEST_F(SystemUtilsTest, IsCeVersionAtLeastNeedsWindowsCe) {
    struct Case {
        DWORD platform;
        DWORD major;
        DWORD asked;
        bool result;
    };
    const Case cases[] = {
        {3, 6, 7, false}, {3, 7, 7, true},  {3, 8, 7, true},           {2, 7, 7, false},
        {3, 6, 5, true},  {3, 4, 5, false}, {3, 0xFFFFFFFFu, 7, true},
    };
    for (const auto& c : cases) {
        instrument::Config config;
        config.osPlatform = c.platform;
        config.osMajor = c.major;
        ce_internal::SetConfigForTesting(config);
        EXPECT_EQ(IsCeVersionAtLeast(c.asked), c.result)
            << c.platform << " " << c.major << " " << c.asked;
    }
}

TEST_F(SystemUtilsTest, PlatformIdStartsWithComparesBytesExactly) {
    struct Case {
        const char* id;
        const char* preset;
        bool result;
    };
    const Case cases[] = {
        {"HERON-SIM-0001", "SIM-PRESET", true},
        {"HERON", "", true},
        {"heron-sim-0001", "SIM-PRESET", false},
        {"HERO", "SIM-PRESET", false}, // only four bytes
        {"XHERON", "SIM-PRESET", false},
        {"", "HERON", false}, // the preset identifier is not the platform's
    };
    for (const auto& c : cases) {
        instrument::Config config;
        config.platformId = c.id;
        config.presetId = c.preset;
        ce_internal::SetConfigForTesting(config);
        EXPECT_EQ(PlatformIdStartsWith("HERON", 5), c.result) << c.id;
    }
}

TEST_F(SystemUtilsTest, FindStoreProfileMatchesTheNameExactly) {
    instrument::Config config;
    config.stores = {{"DSK1 Internal", "ROMDiskProfile"}, {"SD Card", "SDMemory"}};
    ce_internal::SetConfigForTesting(config);

    char16_t profile[32] = u"unchanged";
    EXPECT_TRUE(FindStoreProfile(u"SD Card", profile));
    EXPECT_EQ(Show(profile), "SDMemory");
    EXPECT_TRUE(FindStoreProfile(u"DSK1 Internal", profile));
    EXPECT_EQ(Show(profile), "ROMDiskProfile");

    std::copy_n(u"unchanged", 10, profile);
    EXPECT_FALSE(FindStoreProfile(u"sd card", profile));
    EXPECT_FALSE(FindStoreProfile(u"SD", profile));
    EXPECT_EQ(Show(profile), "unchanged");

    config.stores.clear();
    ce_internal::SetConfigForTesting(config);
    EXPECT_FALSE(FindStoreProfile(u"SD Card", profile));
    EXPECT_EQ(Show(profile), "unchanged");
}

TEST_F(SystemUtilsTest, WaitMillisecondsWaitsTheWholeTime) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitMilliseconds(10));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_TRUE(WaitMilliseconds(0));
}

TEST_F(SystemUtilsTest, StartProgramFailsWithoutAnInstrument) {
    // This process is not connected to an instrument: nothing can be started.
    EXPECT_FALSE(StartProgram(u"\\Windows\\probe.exe", u""));
}

// The unit test program carries the project's version record, so a copy of it on a device
// root is a program with a version.
class LauncherVersionTest : public SystemUtilsTest {
  protected:
    void SetUp() override {
        SystemUtilsTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "version_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / ".instrument");
        fs::create_directories(root_ / "Temp");
        fs::copy_file("/proc/self/exe", root_ / "Temp" / "Setup.exe");
        std::ofstream(root_ / "Temp" / "Plain.exe") << "not a program";
        ce_internal::SetDeviceRootForTesting(root_);
    }
    void TearDown() override {
        ce_internal::SetDeviceRootForTesting({});
        std::error_code ec;
        fs::remove_all(root_, ec);
        SystemUtilsTest::TearDown();
    }
    fs::path root_;
};

TEST_F(LauncherVersionTest, ReadsTheFixedPartOfItsOwnVersionRecord) {
    ce_internal::SetModulePathForTesting(u"\\Temp\\Setup.exe");
    VS_FIXEDFILEINFO info = {};
    ASSERT_TRUE(GetLauncherVersion(&info));
    EXPECT_EQ(info.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_NE(info.dwProductVersionMS, 0u);
    EXPECT_EQ(info.dwProductVersionMS, info.dwFileVersionMS);
    EXPECT_EQ(info.dwFileType, 1u);
}

TEST_F(LauncherVersionTest, FailsWithoutAVersionRecord) {
    VS_FIXEDFILEINFO info = {};
    ce_internal::SetModulePathForTesting(u"\\Temp\\Plain.exe");
    EXPECT_FALSE(GetLauncherVersion(&info));
    ce_internal::SetModulePathForTesting(u"\\Temp\\Missing.exe");
    EXPECT_FALSE(GetLauncherVersion(&info));
    EXPECT_EQ(info.dwSignature, 0u);
}

} // namespace
