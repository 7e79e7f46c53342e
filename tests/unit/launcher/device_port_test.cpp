// The device port's reports and request mechanics, and the layouts of the requests to the
// instrument's own driver.
#include "ce/kernel.h"
#include "channels/device_port.h"
#include "wire/gio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Box {
    std::u16string text;
    UINT style;
};

// Keeps the boxes instead of showing them. Like the system's message box, showing one
// clears the thread's last error.
class RecordingPort : public DevicePort {
  public:
    using DevicePort::DevicePort;
    std::vector<Box> boxes;

  protected:
    int ShowBox(LPCWSTR text, UINT style) override {
        boxes.push_back({text, style});
        SetLastError(0);
        return IDOK;
    }
};

std::u16string SystemText(DWORD error) {
    WCHAR text[256] = {};
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MakeLangId(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 256, nullptr) == 0) {
        return {};
    }
    return text;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// ---- Reports ----

struct TitleCase {
    UINT kind;
    const char16_t* title;
};

void PrintTo(const TitleCase& c, std::ostream* out) {
    *out << "kind " << c.kind << ": " << Narrow(c.title);
}

class PortReportTitle : public testing::TestWithParam<TitleCase> {};

TEST_P(PortReportTitle, StartsWithTitleOfKind) {
    RecordingPort port(u"GIO2:");
    SetLastError(ERROR_FILE_NOT_FOUND);
    port.ReportError(GetParam().kind, nullptr, 0, false);
    ASSERT_EQ(port.boxes.size(), 1u);
    std::u16string expected = std::u16string(GetParam().title) + u"\r\nError Code : ";
    EXPECT_EQ(port.boxes[0].text.substr(0, expected.size()), expected)
        << Narrow(port.boxes[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PortReportTitle,
    testing::Values(TitleCase{0, u"ERROR : Port Open"}, TitleCase{1, u"ERROR : Port Not Open"},
                    TitleCase{2, u"ERROR : Port Control"}, TitleCase{3, u"ERROR : Port Read"},
                    TitleCase{4, u"ERROR : Port Write"}, TitleCase{5, u"ERROR : Port Etc"},
                    TitleCase{7, u"ERROR : Port Etc"},
                    TitleCase{0xFFFFFFFFu, u"ERROR : Port Etc"}));

TEST(PortReport, FullTextWithStopIconAndLastErrorKept) {
    RecordingPort port(u"GIO2:");
    SetLastError(ERROR_FILE_NOT_FOUND);
    port.ReportError(0, u"GIO2:", 0, false);
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(port.boxes[0].text,
              u"ERROR : Port Open\r\nPort Name : GIO2:\r\nError Code : 00000002(2)" +
                  SystemText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(port.boxes[0].style, MB_ICONHAND | MB_OK);
}

TEST(PortReport, ErrorCodeInHexAndSignedDecimal) {
    RecordingPort port(u"GIO2:");
    const DWORD error = 0x80070005u;
    SetLastError(error);
    port.ReportError(3, nullptr, 0, false);
    EXPECT_EQ(GetLastError(), error);
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(port.boxes[0].text,
              u"ERROR : Port Read\r\nError Code : 80070005(-2147024891)" + SystemText(error));
}

constexpr PortCodeName kCodeNames[] = {
    {0x10, u"IOCTL_IMAGE"}, {0x10, u"DUPLICATE"}, {0x20, u"IOCTL_PROGRESS"}, {0, nullptr}};
constexpr PortErrorText kErrorTexts[] = {
    {ERROR_ACCESS_DENIED, u" [locked]"}, {ERROR_ACCESS_DENIED, u" [second]"}, {0, nullptr}};

struct CodeLineCase {
    const char* label;
    bool withTable;
    bool withCode;
    DWORD code;
    const char16_t* line; // expected control-code line, or null for none
};

void PrintTo(const CodeLineCase& c, std::ostream* out) {
    *out << c.label;
}

class PortReportCodeLine : public testing::TestWithParam<CodeLineCase> {};

TEST_P(PortReportCodeLine, NamesTheCode) {
    const CodeLineCase& c = GetParam();
    RecordingPort port(u"GIO2:", c.withTable ? kCodeNames : nullptr, nullptr);
    SetLastError(ERROR_GEN_FAILURE);
    port.ReportError(2, u"GIO2:", c.code, c.withCode);
    ASSERT_EQ(port.boxes.size(), 1u);
    std::u16string expected = u"ERROR : Port Control\r\nPort Name : GIO2:";
    if (c.line != nullptr) {
        expected += std::u16string(u"\r\nControl Code : ") + c.line;
    }
    expected += u"\r\nError Code : 0000001F(31)" + SystemText(ERROR_GEN_FAILURE);
    EXPECT_EQ(port.boxes[0].text, expected) << Narrow(port.boxes[0].text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PortReportCodeLine,
    testing::Values(CodeLineCase{"FirstMatchingName", true, true, 0x10, u"IOCTL_IMAGE"},
                    CodeLineCase{"LaterName", true, true, 0x20, u"IOCTL_PROGRESS"},
                    CodeLineCase{"UnnamedCodeAllDigits", true, true, 0xFFFFFE64u, u"H'FFFFFE64"},
                    CodeLineCase{"UnnamedCodeFourDigits", true, true, 0x12, u"H'0012"},
                    CodeLineCase{"ZeroCode", true, true, 0, u"H'0000"},
                    CodeLineCase{"WithoutCodeFlag", true, false, 0x10, nullptr},
                    CodeLineCase{"WithoutTable", false, true, 0x10, nullptr}),
    [](const testing::TestParamInfo<CodeLineCase>& testCase) { return testCase.param.label; });

TEST(PortReport, ErrorTextTableAppendsFirstMatch) {
    RecordingPort port(u"GIO2:", nullptr, kErrorTexts);
    SetLastError(ERROR_ACCESS_DENIED);
    port.ReportError(4, nullptr, 0, false);
    SetLastError(ERROR_INVALID_HANDLE);
    port.ReportError(4, nullptr, 0, false);
    ASSERT_EQ(port.boxes.size(), 2u);
    EXPECT_EQ(port.boxes[0].text, u"ERROR : Port Write\r\nError Code : 00000005(5)" +
                                      SystemText(ERROR_ACCESS_DENIED) + u" [locked]");
    EXPECT_EQ(port.boxes[1].text,
              u"ERROR : Port Write\r\nError Code : 00000006(6)" + SystemText(ERROR_INVALID_HANDLE));
}

TEST(PortReport, LongDeviceNameIsCutAt255Characters) {
    std::u16string longName(300, u'N');
    RecordingPort port(longName.c_str());
    EXPECT_EQ(std::u16string(port.Name()), longName.substr(0, 255));
    SetLastError(ERROR_FILE_NOT_FOUND);
    port.ReportError(0, port.Name(), 0, false);
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_NE(port.boxes[0].text.find(u"\r\nPort Name : " + longName.substr(0, 255) +
                                      u"\r\nError Code : 00000002(2)"),
              std::u16string::npos);
}

// ---- Requests on a port ----

TEST(DevicePortRequests, UnopenedPortFailsWithoutSystemCall) {
    RecordingPort port(u"GIO2:");
    BYTE buffer[4] = {};
    DWORD returned = 0;

    // With reporting off: nothing shown and the last error untouched, so no system call ran.
    port.SetReporting(false);
    SetLastError(4242);
    EXPECT_FALSE(port.ControlRead(0x10, buffer, 4, &returned));
    EXPECT_FALSE(port.ControlWrite(0x10, buffer, 4));
    EXPECT_FALSE(port.ControlWriteValue(0x10, 2));
    EXPECT_FALSE(port.Control(0x10, buffer, 4, buffer, 4, nullptr));
    EXPECT_EQ(GetLastError(), 4242u);
    EXPECT_TRUE(port.boxes.empty());

    // With reporting on: the title alone, with the OK button and no icon, once per call.
    port.SetReporting(true);
    EXPECT_FALSE(port.ControlRead(0x10, buffer, 4, nullptr));
    EXPECT_FALSE(port.ControlWrite(0x10, buffer, 4));
    EXPECT_FALSE(port.Control(0x10, nullptr, 0, buffer, 4, &returned));
    ASSERT_EQ(port.boxes.size(), 3u);
    for (const Box& box : port.boxes) {
        EXPECT_EQ(box.text, u"ERROR : Port Not Open");
        EXPECT_EQ(box.style, MB_OK);
    }
}

TEST(DevicePortRequests, ShowPortMessageShowsTextAlone) {
    RecordingPort port(u"GIO2:");
    port.ShowPortMessage(u"hello");
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(port.boxes[0].text, u"hello");
    EXPECT_EQ(port.boxes[0].style, MB_OK);
}

// Records what ControlWriteValue hands on as input.
class WriteCapturingPort : public DevicePort {
  public:
    WriteCapturingPort() : DevicePort(u"GIO2:") {}
    bool ControlWrite(DWORD code, LPCVOID in, DWORD inSize) override {
        lastCode = code;
        const auto* bytes = static_cast<const BYTE*>(in);
        input.assign(bytes, bytes + inSize);
        return true;
    }
    DWORD lastCode = 0;
    std::vector<BYTE> input;
};

TEST(DevicePortRequests, ControlWriteValueSendsFourLittleEndianBytes) {
    WriteCapturingPort port;
    EXPECT_TRUE(port.ControlWriteValue(IOCTL_GIO_COMMAND, 2));
    EXPECT_EQ(port.lastCode, IOCTL_GIO_COMMAND);
    EXPECT_EQ(port.input, (std::vector<BYTE>{0x02, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(port.ControlWriteValue(0x10, 0x01020304u));
    EXPECT_EQ(port.input, (std::vector<BYTE>{0x04, 0x03, 0x02, 0x01}));
}

TEST(DevicePortRequests, ClosedPortStaysClosed) {
    RecordingPort port(u"GIO2:");
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Close());
    EXPECT_TRUE(port.Reporting());
}

// Without a running instrument no device exists, so every open fails.
TEST(DevicePortOpen, FailedOpenReportsOnceAndKeepsLastError) {
    RecordingPort port(u"XYZ9:");
    EXPECT_FALSE(port.OpenRead());
    EXPECT_FALSE(port.IsOpen());
    DWORD error = GetLastError();
    EXPECT_NE(error, 0u);
    ASSERT_EQ(port.boxes.size(), 1u);
    WCHAR code[64];
    FormatWide(code, 64, u"%08lX(%d)", static_cast<unsigned long>(error), static_cast<int>(error));
    EXPECT_EQ(port.boxes[0].text, u"ERROR : Port Open\r\nPort Name : XYZ9:\r\nError Code : " +
                                      std::u16string(code) + SystemText(error));
    EXPECT_EQ(port.boxes[0].style, MB_ICONHAND | MB_OK);

    port.SetReporting(false);
    EXPECT_FALSE(port.OpenWrite());
    EXPECT_FALSE(port.OpenReadWrite());
    EXPECT_EQ(port.boxes.size(), 1u);
}

TEST(GioOneShot, ReportsAreOffAndMissingDeviceFails) {
    EXPECT_FALSE(gioPortReporting);
    GioPort port;
    EXPECT_FALSE(port.Reporting());
    EXPECT_EQ(std::u16string(port.Name()), u"GIO1:");

    DWORD word = 0xAAAAAAAAu;
    EXPECT_FALSE(GioQuery(IOCTL_GIO_STARTUP_STATUS, &word, sizeof(word), nullptr));
    EXPECT_FALSE(GioReadValue(IOCTL_GIO_STATUS, &word));
    EXPECT_EQ(word, 0xAAAAAAAAu);
    EXPECT_FALSE(GioSendValue(IOCTL_GIO_COMMAND, 1));
}

// ---- Request layouts ----

TEST(GioInstallerRequestLayout, SizeCommandAndTwoZeroWords) {
    GioInstallerRequest request;
    const BYTE expected[16] = {16, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(sizeof(request), 16u);
    EXPECT_EQ(std::memcmp(&request, expected, 16), 0);
}

std::uint32_t WordAt(const RelaunchRequest& r, std::size_t offset) {
    return r.bytes[offset] | (r.bytes[offset + 1] << 8) | (r.bytes[offset + 2] << 16) |
           (static_cast<std::uint32_t>(r.bytes[offset + 3]) << 24);
}

TEST(RelaunchRequestLayout, BuildsHeaderTextsAndSize) {
    const std::u16string path = u"\\ROMDisk\\Temp\\SetupKVR\\SetupMain.exe";
    const std::u16string line = u" /noconfirm /l2";
    RelaunchRequest request;
    ASSERT_TRUE(BuildRelaunchRequest(path, line, request));
    EXPECT_EQ(WordAt(request, 0), 0x00100004u);
    EXPECT_EQ(request.bytes[4], path.size() + 1);
    EXPECT_EQ(request.bytes[5], line.size() + 1);
    EXPECT_EQ(request.bytes[6], 0);
    EXPECT_EQ(request.bytes[7], 0);
    EXPECT_EQ(request.size, 2 * (path.size() + 1 + line.size() + 1 + 4));
    // The path starts at 8, its terminator follows it, then the command line.
    EXPECT_EQ(request.bytes[8], u'\\');
    EXPECT_EQ(request.bytes[8 + 2 * path.size()], 0);
    EXPECT_EQ(request.bytes[9 + 2 * path.size()], 0);
    EXPECT_EQ(request.bytes[8 + 2 * (path.size() + 1)], u' ');
    EXPECT_EQ(request.bytes[request.size - 2], 0);
    EXPECT_EQ(request.bytes[request.size - 1], 0);

    std::u16string parsedPath;
    std::u16string parsedLine;
    ASSERT_TRUE(ParseRelaunchRequest(request.bytes, request.size, parsedPath, parsedLine));
    EXPECT_EQ(parsedPath, path);
    EXPECT_EQ(parsedLine, line);
}

TEST(RelaunchRequestLayout, RoundTripsEmptyAndNonAsciiTexts) {
    const std::u16string path = u"\\\u30C6\u30B9\u30C8\\\U0001F600.exe";
    RelaunchRequest request;
    ASSERT_TRUE(BuildRelaunchRequest(path, u"", request));
    EXPECT_EQ(request.bytes[5], 1);
    EXPECT_EQ(request.bytes[10], 0xC6); // characters are little-endian
    EXPECT_EQ(request.bytes[11], 0x30);
    std::u16string parsedPath = u"x";
    std::u16string parsedLine = u"x";
    ASSERT_TRUE(ParseRelaunchRequest(request.bytes, request.size, parsedPath, parsedLine));
    EXPECT_EQ(parsedPath, path);
    EXPECT_EQ(parsedLine, u"");
}

TEST(RelaunchRequestLayout, TextAreaHolds128CharactersWithTerminators) {
    RelaunchRequest request;
    // 100 + 1 and 26 + 1 characters: exactly the area.
    ASSERT_TRUE(BuildRelaunchRequest(std::u16string(100, u'p'), std::u16string(26, u'c'), request));
    EXPECT_EQ(request.size, kRelaunchRequestMaxBytes);
    std::u16string path;
    std::u16string line;
    EXPECT_TRUE(ParseRelaunchRequest(request.bytes, request.size, path, line));

    // One character more, on either side, does not fit.
    EXPECT_FALSE(
        BuildRelaunchRequest(std::u16string(101, u'p'), std::u16string(26, u'c'), request));
    EXPECT_EQ(request.size, 0u);
    EXPECT_FALSE(
        BuildRelaunchRequest(std::u16string(100, u'p'), std::u16string(27, u'c'), request));
    EXPECT_FALSE(BuildRelaunchRequest(std::u16string(300, u'p'), u"", request));
}

TEST(RelaunchRequestLayout, BuilderRefusesEmbeddedZero) {
    RelaunchRequest request;
    EXPECT_FALSE(BuildRelaunchRequest(std::u16string(u"a\0b", 3), u"x", request));
    EXPECT_FALSE(BuildRelaunchRequest(u"a", std::u16string(u"x\0", 2), request));
}

class RelaunchRequestParse : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(BuildRelaunchRequest(u"\\a.exe", u" /l2", request)); }
    bool Parse(std::size_t size) { return ParseRelaunchRequest(request.bytes, size, path, line); }

    RelaunchRequest request;
    std::u16string path = u"unchanged";
    std::u16string line = u"unchanged";
};

TEST_F(RelaunchRequestParse, RefusesWrongCommandWord) {
    request.bytes[2] = 0x11;
    EXPECT_FALSE(Parse(request.size));
    EXPECT_EQ(path, u"unchanged");
}

TEST_F(RelaunchRequestParse, RefusesSizeOtherThanCounted) {
    EXPECT_FALSE(Parse(request.size - 2));
    EXPECT_FALSE(Parse(request.size + 2));
    EXPECT_FALSE(Parse(7));
    EXPECT_FALSE(ParseRelaunchRequest(nullptr, request.size, path, line));
}

TEST_F(RelaunchRequestParse, RefusesZeroCounts) {
    // Sizes that agree with the changed counts.
    request.bytes[5] = 0;
    EXPECT_FALSE(Parse(2 * (request.bytes[4] + 4)));
    request.bytes[5] = request.bytes[4];
    request.bytes[4] = 0;
    EXPECT_FALSE(Parse(2 * (request.bytes[5] + 4)));
}

TEST_F(RelaunchRequestParse, RefusesTerminatorsOutOfPlace) {
    // Path terminator replaced: the path runs into the command line.
    const std::size_t pathEnd = 8 + 2 * 6;
    request.bytes[pathEnd] = 'x';
    EXPECT_FALSE(Parse(request.size));
    request.bytes[pathEnd] = 0;
    // A zero inside the path.
    request.bytes[8 + 2] = 0;
    request.bytes[8 + 3] = 0;
    EXPECT_FALSE(Parse(request.size));
    EXPECT_EQ(line, u"unchanged");
}

TEST(RelaunchRequestParseLimits, RefusesCountsBeyondTextArea) {
    // 100 + 29 characters, consistent with the size, but over the 128-character area.
    std::vector<std::uint8_t> bytes(2 * (129 + 4), 0);
    bytes[0] = 0x04;
    bytes[2] = 0x10;
    bytes[4] = 100;
    bytes[5] = 29;
    for (std::size_t i = 0; i < 99; ++i) {
        bytes[8 + 2 * i] = 'p';
    }
    for (std::size_t i = 0; i < 28; ++i) {
        bytes[8 + 200 + 2 * i] = 'c';
    }
    std::u16string path;
    std::u16string line;
    EXPECT_FALSE(ParseRelaunchRequest(bytes.data(), bytes.size(), path, line));
}

} // namespace
