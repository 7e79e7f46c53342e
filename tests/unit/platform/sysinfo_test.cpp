// System information of the platform layer: version, device identifier, code pages, stores,
// time, and the version records of program files.
#include "ce/kernel.h"
#include "ce_testing/runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
    std::string out;
    char part[4];
    for (unsigned char b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        out += part;
    }
    return out;
}

std::string Units(const std::u16string& text) {
    std::string out;
    char part[8];
    for (char16_t c : text) {
        std::snprintf(part, sizeof part, "%04X ", static_cast<unsigned>(c));
        out += part;
    }
    return out;
}

// Keeps the platform layer's configuration as it was before each test.
class SysInfoTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = ce_internal::InstrumentConfig(); }
    void TearDown() override { ce_internal::SetConfigForTesting(saved_); }

    instrument::Config& Configure() {
        config_ = instrument::Config{};
        return config_;
    }
    void Apply() { ce_internal::SetConfigForTesting(config_); }

    instrument::Config saved_;
    instrument::Config config_;
};

// ---- Version and identity ----

TEST_F(SysInfoTest, GetVersionExWNeedsTheFullRecordSize) {
    Configure().osMajor = 7;
    config_.osMinor = 1;
    config_.osBuild = 1234;
    config_.osPlatform = 3;
    Apply();
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 7u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 1234u);
    EXPECT_EQ(info.dwPlatformId, 3u);
    EXPECT_EQ(info.szCSDVersion[0], 0);

    for (DWORD size : {0u, 20u, 148u, 277u}) {
        OSVERSIONINFOW other = {};
        other.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExW(&other)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << size;
        EXPECT_EQ(other.dwMajorVersion, 0u);
    }
    EXPECT_FALSE(GetVersionExW(nullptr));
}

TEST_F(SysInfoTest, DeviceIdentifierHoldsPresetThenPlatformBytes) {
    Configure().presetId = "PRE";
    config_.platformId = "HERON-1";
    Apply();
    const DWORD needed = 20 + 3 + 7;
    unsigned char block[64];
    std::memset(block, 0xEE, sizeof block);
    DWORD returned = 99;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, block, needed, &returned));
    EXPECT_EQ(returned, needed);
    DEVICE_ID id;
    std::memcpy(&id, block, sizeof id);
    EXPECT_EQ(id.dwSize, needed);
    EXPECT_EQ(id.dwPresetIDOffset, 20u);
    EXPECT_EQ(id.dwPresetIDBytes, 3u);
    EXPECT_EQ(id.dwPlatformIDOffset, 23u);
    EXPECT_EQ(id.dwPlatformIDBytes, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 20, 10), "PREHERON-1");
    EXPECT_EQ(block[needed], 0xEE); // nothing behind the record
}

TEST_F(SysInfoTest, DeviceIdentifierTellsTheSizeItNeeds) {
    Configure().presetId = "PRE";
    config_.platformId = "HERON-1";
    Apply();
    struct Case {
        DWORD outSize;
        bool sizeWritten;
    };
    for (Case c : {Case{20, true}, Case{29, true}, Case{4, true}, Case{3, false}, Case{0, false}}) {
        unsigned char block[32];
        std::memset(block, 0xEE, sizeof block);
        SetLastError(0);
        EXPECT_FALSE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, block, c.outSize, nullptr))
            << c.outSize;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.outSize;
        DWORD size = 0;
        std::memcpy(&size, block, sizeof size);
        EXPECT_EQ(size, c.sizeWritten ? 30u : 0xEEEEEEEEu) << c.outSize;
        EXPECT_EQ(block[4], 0xEE) << c.outSize; // only the size word
    }
    SetLastError(0);
    EXPECT_FALSE(KernelIoControl(IOCTL_HAL_GET_DEVICEID, nullptr, 0, nullptr, 100, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(SysInfoTest, OtherKernelControlCodesAreNotSupported) {
    unsigned char block[256] = {};
    EXPECT_FALSE(KernelIoControl(0x01010058, nullptr, 0, block, sizeof block, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(SysInfoTest, LanguageAndCodePageComeFromTheConfiguration) {
    Configure().language = 0x0411;
    config_.ansiCodePage = 932;
    Apply();
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0411);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
    EXPECT_EQ(GetACP(), 932u);
}

// ---- Text conversion ----

struct CodePageCase {
    UINT ansi;     // the instrument's code page
    UINT codePage; // asked for
    std::u16string wide;
    std::string narrow;
};

TEST_F(SysInfoTest, ConvertsBothWaysInTheAnsiCodePageAndUtf8) {
    const CodePageCase cases[] = {
        {1252, CP_ACP, u"Gr\u00FC\u00DFe \u20AC",
         "Gr\xFC\xDF"
         "e \x80"},
        {1252, 1252, u"caf\u00E9", "caf\xE9"},
        {1251, CP_ACP, u"\u0416\u0443\u043A", "\xC6\xF3\xEA"},
        {1250, CP_ACP, u"\u0141\u00F3d\u017A",
         "\xA3\xF3"
         "d\x9F"},
        {932, CP_ACP, u"A\u65E5\u672C", "A\x93\xFA\x96\x7B"},
        {1252, CP_UTF8, u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {65001, CP_ACP, u"\u00E9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Configure().ansiCodePage = c.ansi;
        Apply();
        char narrow[32] = {};
        int n = WideCharToMultiByte(c.codePage, 0, c.wide.data(), static_cast<int>(c.wide.size()),
                                    narrow, sizeof narrow, nullptr, nullptr);
        EXPECT_EQ(Hex(std::string(narrow, n > 0 ? n : 0)), Hex(c.narrow)) << c.ansi;
        char16_t wide[32] = {};
        int m = MultiByteToWideChar(c.codePage, 0, c.narrow.data(),
                                    static_cast<int>(c.narrow.size()), wide, 32);
        EXPECT_EQ(Units(std::u16string(wide, m > 0 ? m : 0)), Units(c.wide)) << c.ansi;
    }
}

TEST_F(SysInfoTest, ConversionCountsAndBufferSizes) {
    Configure().ansiCodePage = 1252;
    Apply();
    char narrow[8];
    // -1: the terminator is converted and counted.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, nullptr, 0, nullptr, nullptr), 4);
    std::memset(narrow, '#', sizeof narrow);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 4, nullptr, nullptr), 4);
    EXPECT_STREQ(narrow, "abc");
    // An explicit length adds no terminator.
    std::memset(narrow, '#', sizeof narrow);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, narrow, 8, nullptr, nullptr), 3);
    EXPECT_EQ(narrow[3], '#');
    // Too small: nothing, and the error says why.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    char16_t wide[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82\xAC!", -1, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82\xAC!", -1, wide, 3), 3);
    EXPECT_EQ(Units(wide), Units(u"\u20AC!"));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(SysInfoTest, ConversionRefusesBadArguments) {
    Configure().ansiCodePage = 1252;
    Apply();
    char narrow[8];
    char16_t wide[8];
    BOOL used = FALSE;
    const std::function<int()> calls[] = {
        [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, -1, narrow, 8, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 0, narrow, 8, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", -2, narrow, 8, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 8, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 1, narrow, -1, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(437, 0, u"a", 1, narrow, 8, nullptr, nullptr); },
        [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used); },
        [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, "?", nullptr); },
        [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 8); },
        [&] { return MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 8); },
        [&] { return MultiByteToWideChar(850, 0, "a", 1, wide, 8); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SetLastError(0);
        EXPECT_EQ(calls[i](), 0) << i;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << i;
    }
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0x400, u"a", 1, narrow, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), 1004u); // invalid flags
}

TEST_F(SysInfoTest, CharactersMissingFromTheCodePageBecomeTheDefault) {
    Configure().ansiCodePage = 1252;
    Apply();
    char narrow[16] = {};
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", -1, narrow, 16, nullptr, &used), 3);
    EXPECT_FALSE(used);

    // Omega, a lone surrogate and a character outside the basic plane.
    const std::u16string text = u"\u03A9x\xD800y\U0001F600";
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow, 16,
                                nullptr, &used);
    EXPECT_EQ(std::string(narrow, n), "?x?y?");
    EXPECT_TRUE(used);
    n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow, 16, "#",
                            nullptr);
    EXPECT_EQ(std::string(narrow, n), "#x#y#");

    // UTF-8 replaces a lone surrogate.
    n = WideCharToMultiByte(CP_UTF8, 0, u"\xDC00", 1, narrow, 16, nullptr, nullptr);
    EXPECT_EQ(Hex(std::string(narrow, n)), Hex("\xEF\xBF\xBD"));
}

TEST_F(SysInfoTest, IllFormedInputBecomesReplacementCharacters) {
    Configure().ansiCodePage = 932;
    Apply();
    struct Case {
        UINT codePage;
        std::string narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {CP_UTF8,
         "a\xFF"
         "b",
         u"a\uFFFDb"},
        {CP_UTF8, "\xE2\x82", u"\uFFFD"}, // cut short: one replacement
        {CP_UTF8, "\xE2\x82z", u"\uFFFDz"},
        {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
        {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           // an encoded surrogate
        {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {CP_ACP, "A\x81", u"A\uFFFD"}, // a lead byte without its trail byte
    };
    for (const auto& c : cases) {
        char16_t wide[16] = {};
        int n = MultiByteToWideChar(c.codePage, 0, c.narrow.data(),
                                    static_cast<int>(c.narrow.size()), wide, 16);
        EXPECT_EQ(Units(std::u16string(wide, n > 0 ? n : 0)), Units(c.wide)) << Hex(c.narrow);
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0x8 /* fail on invalid characters */,
                                      c.narrow.data(), static_cast<int>(c.narrow.size()), wide, 16),
                  0)
            << Hex(c.narrow);
        EXPECT_EQ(GetLastError(), 1113u) << Hex(c.narrow);
    }
}

// ---- Stores ----

TEST_F(SysInfoTest, StoresAreListedInConfigurationOrder) {
    const std::string longName(40, 'n');
    Configure().stores = {{"DSK1 Internal", "ROMDiskProfile"}, {longName, "SDMemory"}};
    Apply();
    STOREINFO info = {};
    info.cbSize = sizeof info;
    HANDLE search = FindFirstStore(&info);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(info.cbSize, 240u);
    EXPECT_EQ(std::u16string(info.szStoreName), u"DSK1 Internal");
    EXPECT_EQ(std::u16string(info.sdi.szProfile), u"ROMDiskProfile");

    std::memset(&info, 0x55, sizeof info);
    info.cbSize = sizeof info;
    ASSERT_TRUE(FindNextStore(search, &info));
    EXPECT_EQ(std::u16string(info.szStoreName), std::u16string(31, u'n')); // cut to fit
    EXPECT_EQ(std::u16string(info.sdi.szProfile), u"SDMemory");

    info.cbSize = sizeof info;
    SetLastError(0);
    EXPECT_FALSE(FindNextStore(search, &info));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindCloseStore(search));
    EXPECT_FALSE(FindCloseStore(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindNextStore(search, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SysInfoTest, StoreSearchChecksItsArguments) {
    Configure().stores = {{"DSK1 Internal", "ROMDiskProfile"}};
    Apply();
    STOREINFO info = {};
    info.cbSize = 236;
    EXPECT_EQ(FindFirstStore(&info), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FindFirstStore(nullptr), INVALID_HANDLE_VALUE);

    info.cbSize = sizeof info;
    HANDLE search = FindFirstStore(&info);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    info.cbSize = 0;
    EXPECT_FALSE(FindNextStore(search, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FindCloseStore(search));

    config_.stores.clear();
    Apply();
    info.cbSize = sizeof info;
    EXPECT_EQ(FindFirstStore(&info), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
}

// ---- Time ----

TEST(SysInfoTime, TickCountFollowsSleep) {
    DWORD before = GetTickCount();
    Sleep(20);
    DWORD elapsed = GetTickCount() - before; // wraps like the counter
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 60000u);
}

// ---- Version records ----

// A small ELF64 program image: a null section, ".text", ".ce_version" and the name table,
// with the section table and then the version record at the end of the file.
struct ElfImage {
    std::vector<unsigned char> bytes;
    std::size_t table = 0;  // offset of the section table
    std::size_t record = 0; // offset of the record
    std::size_t entry = 64; // bytes per section header

    template <class T> void Put(std::size_t at, T value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }
    std::size_t Section(std::size_t index) const { return table + index * entry; }
};

constexpr std::uint32_t kTestFileVersionMs = 0x00030037;

ElfImage BuildElf(std::size_t entry = 64) {
    ElfImage image;
    image.entry = entry;
    const std::string names("\0.text\0.ce_version\0.shstrtab\0", 29);
    const std::string text = "code";
    const std::size_t namesAt = 64;
    const std::size_t textAt = namesAt + names.size();
    image.table = (textAt + text.size() + 7) / 8 * 8;
    image.record = image.table + 4 * entry;
    image.bytes.assign(image.record + 60, 0);

    unsigned char ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(image.bytes.data(), ident, sizeof ident);
    image.Put<std::uint16_t>(0x10, 2);    // executable
    image.Put<std::uint16_t>(0x12, 0x3E); // x86-64
    image.Put<std::uint64_t>(0x28, image.table);
    image.Put<std::uint16_t>(0x34, 64);
    image.Put<std::uint16_t>(0x3A, static_cast<std::uint16_t>(entry));
    image.Put<std::uint16_t>(0x3C, 4);
    image.Put<std::uint16_t>(0x3E, 3);
    std::memcpy(image.bytes.data() + namesAt, names.data(), names.size());
    std::memcpy(image.bytes.data() + textAt, text.data(), text.size());

    auto section = [&](std::size_t index, std::uint32_t name, std::uint32_t type,
                       std::uint64_t offset, std::uint64_t size) {
        std::size_t at = image.Section(index);
        image.Put(at + 0, name);
        image.Put(at + 4, type);
        image.Put(at + 24, offset);
        image.Put(at + 32, size);
    };
    section(1, 1, 1, textAt, text.size());
    section(2, 7, 1, image.record, 60);
    section(3, 19, 3, namesAt, names.size());

    const char magic[8] = {'C', 'E', 'V', 'E', 'R', 'S', '1', '\0'};
    std::memcpy(image.bytes.data() + image.record, magic, sizeof magic);
    const std::uint32_t fixed[13] = {VS_FFI_SIGNATURE,
                                     0x10000,
                                     kTestFileVersionMs,
                                     7,
                                     0x00030037,
                                     7,
                                     0x3F,
                                     0,
                                     0x40004,
                                     1,
                                     0,
                                     0,
                                     0};
    std::memcpy(image.bytes.data() + image.record + 8, fixed, sizeof fixed);
    return image;
}

class VersionInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sysinfo_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / ".instrument");
        fs::create_directories(root_ / "Windows");
        ce_internal::SetDeviceRootForTesting(root_);
    }
    void TearDown() override {
        ce_internal::SetDeviceRootForTesting({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void Write(const char* name, const std::vector<unsigned char>& bytes) {
        std::ofstream out(root_ / "Windows" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // The fixed record read through the three calls, or false.
    static bool ReadFixed(LPCWSTR file, VS_FIXEDFILEINFO& fixed) {
        DWORD handle = 1;
        DWORD size = GetFileVersionInfoSizeW(file, &handle);
        if (size == 0) {
            return false;
        }
        EXPECT_EQ(handle, 0u);
        std::vector<unsigned char> block(size);
        if (!GetFileVersionInfoW(file, handle, size, block.data())) {
            return false;
        }
        LPVOID value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), u"\\", &value, &length)) {
            return false;
        }
        EXPECT_EQ(length, 52u);
        EXPECT_GE(static_cast<unsigned char*>(value), block.data());
        EXPECT_LE(static_cast<unsigned char*>(value) + length, block.data() + block.size());
        std::memcpy(&fixed, value, sizeof fixed);
        return true;
    }

    fs::path root_;
};

TEST_F(VersionInfoTest, ReadsTheRecordOfAnElfProgram) {
    Write("prog.exe", BuildElf().bytes);
    VS_FIXEDFILEINFO fixed = {};
    ASSERT_TRUE(ReadFixed(u"\\windows\\PROG.EXE", fixed));
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwFileVersionMS, kTestFileVersionMs);
    EXPECT_EQ(fixed.dwFileVersionLS, 7u);
    EXPECT_EQ(fixed.dwFileType, 1u);
}

TEST_F(VersionInfoTest, ReadsTheRecordThatTheBuildEmbeds) {
    fs::copy_file("/proc/self/exe", root_ / "Windows" / "unit.exe");
    VS_FIXEDFILEINFO fixed = {};
    ASSERT_TRUE(ReadFixed(u"\\Windows\\unit.exe", fixed));
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwStrucVersion, 0x00010000u);
    EXPECT_EQ(fixed.dwProductVersionMS, fixed.dwFileVersionMS);
}

TEST_F(VersionInfoTest, FindsNoRecordInDamagedOrForeignFiles) {
    struct Case {
        const char* name;
        std::function<void(ElfImage&)> change;
    };
    constexpr std::uint64_t huge = ~std::uint64_t{0} - 8;
    const Case cases[] = {
        {"not ELF", [](ElfImage& e) { e.bytes[1] = 'X'; }},
        {"32-bit", [](ElfImage& e) { e.bytes[4] = 1; }},
        {"big-endian", [](ElfImage& e) { e.bytes[5] = 2; }},
        {"cut in the header", [](ElfImage& e) { e.bytes.resize(40); }},
        {"cut in the section table", [](ElfImage& e) { e.bytes.resize(e.table + 100); }},
        {"cut in the record", [](ElfImage& e) { e.bytes.resize(e.bytes.size() - 1); }},
        {"no section table", [](ElfImage& e) { e.Put<std::uint64_t>(0x28, 0); }},
        {"table beyond the end", [](ElfImage& e) { e.Put<std::uint64_t>(0x28, 1u << 30); }},
        {"table offset wraps", [](ElfImage& e) { e.Put<std::uint64_t>(0x28, huge); }},
        {"too many sections", [](ElfImage& e) { e.Put<std::uint16_t>(0x3C, 0xFF00); }},
        {"entries too small", [](ElfImage& e) { e.Put<std::uint16_t>(0x3A, 32); }},
        {"name table index out of range", [](ElfImage& e) { e.Put<std::uint16_t>(0x3E, 4); }},
        {"name table beyond the end",
         [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(3) + 24, 1u << 30); }},
        {"name table wraps", [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(3) + 24, huge); }},
        {"name table without bytes",
         [](ElfImage& e) { e.Put<std::uint32_t>(e.Section(3) + 4, 8); }},
        {"name beyond the name table",
         [](ElfImage& e) { e.Put<std::uint32_t>(e.Section(2), 0xFFFFFFF0u); }},
        {"name runs off the name table",
         [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(3) + 32, 12); }},
        {"record beyond the end",
         [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(2) + 24, 1u << 30); }},
        {"record wraps", [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(2) + 24, huge); }},
        {"record too short", [](ElfImage& e) { e.Put<std::uint64_t>(e.Section(2) + 32, 59); }},
        {"record without bytes", [](ElfImage& e) { e.Put<std::uint32_t>(e.Section(2) + 4, 8); }},
        {"record of another kind", [](ElfImage& e) { e.bytes[e.record + 6] = '2'; }},
        {"no record section", [](ElfImage& e) { e.bytes[64 + 8] = 'C'; }},
        {"extended count of zero", [](ElfImage& e) { e.Put<std::uint16_t>(0x3C, 0); }},
    };
    for (const auto& c : cases) {
        ElfImage image = BuildElf();
        c.change(image);
        Write("bad.exe", image.bytes);
        DWORD handle = 1;
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Windows\\bad.exe", &handle), 0u) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND) << c.name;
        EXPECT_EQ(handle, 0u) << c.name;
        unsigned char block[256];
        EXPECT_FALSE(GetFileVersionInfoW(u"\\Windows\\bad.exe", 0, sizeof block, block)) << c.name;
    }
}

TEST_F(VersionInfoTest, ReadsTablesOfOtherShapes) {
    struct Case {
        const char* name;
        std::size_t entry;
        std::function<void(ElfImage&)> change;
    };
    const Case cases[] = {
        {"larger entries", 80, [](ElfImage&) {}},
        {"count in section 0", 64,
         [](ElfImage& e) {
             e.Put<std::uint16_t>(0x3C, 0);
             e.Put<std::uint64_t>(e.Section(0) + 32, 4);
         }},
        {"name table index in section 0", 64,
         [](ElfImage& e) {
             e.Put<std::uint16_t>(0x3E, 0xFFFF);
             e.Put<std::uint32_t>(e.Section(0) + 40, 3);
         }},
        {"a foreign record before ours", 64,
         [](ElfImage& e) {
             e.Put<std::uint32_t>(e.Section(1), 7); // ".text" is named ".ce_version" too
             e.Put<std::uint64_t>(e.Section(1) + 32, 60);
         }},
    };
    for (const auto& c : cases) {
        ElfImage image = BuildElf(c.entry);
        c.change(image);
        Write("shape.exe", image.bytes);
        VS_FIXEDFILEINFO fixed = {};
        EXPECT_TRUE(ReadFixed(u"\\Windows\\shape.exe", fixed)) << c.name;
        EXPECT_EQ(fixed.dwFileVersionMS, kTestFileVersionMs) << c.name;
    }
}

TEST_F(VersionInfoTest, ReportsMissingFilesAndSmallBuffers) {
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Windows\\none.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Nowhere\\none.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    Write("text.exe", {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(GetFileVersionInfoSizeW(u"\\Windows\\text.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);

    Write("prog.exe", BuildElf().bytes);
    DWORD size = GetFileVersionInfoSizeW(u"\\Windows\\prog.exe", nullptr);
    ASSERT_GT(size, 52u);
    std::vector<unsigned char> block(size + 8, 0xEE);
    EXPECT_FALSE(GetFileVersionInfoW(u"\\Windows\\prog.exe", 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(GetFileVersionInfoW(u"\\Windows\\prog.exe", 0, size, block.data()));
    EXPECT_EQ(block[size], 0xEE);

    LPVOID value = nullptr;
    UINT length = 0;
    EXPECT_FALSE(
        VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &value, &length));
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(value, nullptr);
    std::vector<unsigned char> garbage(size, 0);
    EXPECT_FALSE(VerQueryValueW(garbage.data(), u"\\", &value, &length));
}

} // namespace
