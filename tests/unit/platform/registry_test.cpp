// The registry: keys and values kept in the instrument's state folder.
#include "ce/registry.h"
#include "ce_testing/runtime.h"
#include "instrument/link/registry_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

LONG Code(DWORD error) {
    return static_cast<LONG>(error);
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "registry_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::canonical(pattern);
        fs::create_directories(root_ / ".instrument");
        ce_internal::SetDeviceRootForTesting(root_);
    }
    void TearDown() override {
        ce_internal::SetDeviceRootForTesting({});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    HKEY Create(const char16_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, disposition),
                  Code(ERROR_SUCCESS));
        return key;
    }

    fs::path root_;
};

TEST_F(RegistryTest, TextValueWrittenIsReadBackAfterReopenWithAnyCase) {
    DWORD disposition = 0;
    HKEY key = Create(u"Software\\Apps\\GioUpbin", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const char16_t dll[] = u"gioupbin.dll";
    // The stored size is twice the number of characters, without the terminator.
    ASSERT_EQ(RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll), 24),
              Code(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(key), Code(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(key), Code(ERROR_INVALID_HANDLE));

    HKEY again = Create(u"SOFTWARE\\apps\\gioupbin", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(again, u"DLL", nullptr, &type, nullptr, &size), Code(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 24u);
    char16_t buffer[32] = {};
    size = sizeof buffer;
    ASSERT_EQ(
        RegQueryValueExW(again, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
        Code(ERROR_SUCCESS));
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(std::u16string(buffer), u"gioupbin.dll");

    // Too small a buffer: ERROR_MORE_DATA with the size needed.
    size = 10;
    EXPECT_EQ(
        RegQueryValueExW(again, u"Dll", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
        Code(ERROR_MORE_DATA));
    EXPECT_EQ(size, 24u);
    RegCloseKey(again);

    // The data lives in the instrument's state folder, where it outlasts a reset.
    instrument::RegistryStore store(root_ / ".instrument");
    instrument::RegistryValue value;
    ASSERT_EQ(store.QueryValue("HKEY_LOCAL_MACHINE\\software\\APPS\\GioUpbin", "dll", value), 0u);
    std::string text;
    ASSERT_TRUE(instrument::RegistryStore::TextOf(value, text));
    EXPECT_EQ(text, "gioupbin.dll");
}

TEST_F(RegistryTest, ValueTypesKeepTheirBytes) {
    HKEY key = Create(u"Software\\Types");
    const DWORD word = 0x12345678;
    const char16_t multi[] = u"one\0two\0";
    const BYTE binary[] = {0, 1, 2, 255};
    struct Case {
        const char16_t* name;
        DWORD type;
        const BYTE* data;
        DWORD size;
    } cases[] = {
        {u"Word", REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4},
        {u"Multi", REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi},
        {u"Binary", REG_BINARY, binary, sizeof binary},
        {u"Empty", REG_BINARY, nullptr, 0},
        {nullptr, REG_SZ, reinterpret_cast<const BYTE*>(u"default"), 14},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data, c.size), Code(ERROR_SUCCESS));
    }
    for (const Case& c : cases) {
        BYTE buffer[64] = {};
        DWORD type = 0;
        DWORD size = sizeof buffer;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer, &size),
                  Code(ERROR_SUCCESS));
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size),
                  std::string(reinterpret_cast<const char*>(c.data), c.size));
    }
    // A second write replaces the value.
    const DWORD other = 7;
    ASSERT_EQ(RegSetValueExW(key, u"WORD", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), 4),
              Code(ERROR_SUCCESS));
    DWORD read = 0;
    DWORD size = 4;
    ASSERT_EQ(
        RegQueryValueExW(key, u"Word", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
        Code(ERROR_SUCCESS));
    EXPECT_EQ(read, 7u);
    RegCloseKey(key);
}

TEST_F(RegistryTest, RefusalsAndMissingThings) {
    HKEY key = Create(u"Software\\Refusals");
    const DWORD word = 1;
    const BYTE* data = reinterpret_cast<const BYTE*>(&word);
    // A DWORD of another size, an unsupported type, data missing for a size.
    EXPECT_EQ(RegSetValueExW(key, u"W", 0, REG_DWORD, data, 2), Code(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegSetValueExW(key, u"W", 0, 11, data, 8), Code(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegSetValueExW(key, u"W", 0, REG_BINARY, nullptr, 4), Code(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(
        RegSetValueExW(reinterpret_cast<HKEY>(std::uintptr_t{0x7777}), u"W", 0, REG_DWORD, data, 4),
        Code(ERROR_INVALID_HANDLE));

    BYTE buffer[8];
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, buffer, &size),
              Code(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, buffer, nullptr),
              Code(ERROR_INVALID_PARAMETER));

    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nothing", 0, KEY_READ, &opened),
              Code(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Nothing"), Code(ERROR_FILE_NOT_FOUND));
    // Empty components are not key names.
    HKEY bad = nullptr;
    for (const char16_t* path : {u"\\Software", u"Software\\\\X", u"Software\\"}) {
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &bad, nullptr),
            Code(ERROR_BAD_PATHNAME))
            << std::string(path, path + std::char_traits<char16_t>::length(path));
    }
    RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingAKeyDeletesWhatIsBelowItAndNothingElse) {
    RegCloseKey(Create(u"Software\\Apps\\GioUpbin\\Sub"));
    RegCloseKey(Create(u"Software\\Apps\\GioUpbinOther"));
    HKEY open = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Apps\\GioUpbin", 0, KEY_READ, &open),
              Code(ERROR_SUCCESS));
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\apps\\gioupbin"), Code(ERROR_SUCCESS));
    // A handle to a deleted key cannot bring it back.
    const DWORD word = 1;
    EXPECT_EQ(RegSetValueExW(open, u"W", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4),
              Code(ERROR_KEY_DELETED));
    RegCloseKey(open);
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Apps\\GioUpbin\\Sub", 0, 0, &probe),
              Code(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Apps\\GioUpbinOther", 0, 0, &probe),
              Code(ERROR_SUCCESS));
    RegCloseKey(probe);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Apps", 0, 0, &probe),
              Code(ERROR_SUCCESS));
    RegCloseKey(probe);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            // Each writer has its own store object, as separate programs would.
            instrument::RegistryStore store(ce_internal::StateDir());
            std::string key = "HKEY_LOCAL_MACHINE\\Software\\Writer" + std::to_string(w);
            store.CreateKey(key, nullptr);
            for (int i = 0; i < kValues; ++i) {
                instrument::RegistryValue value{instrument::kRegBinary, std::to_string(i)};
                store.SetValue(key, "v" + std::to_string(i), value);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    instrument::RegistryStore store(root_ / ".instrument");
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            instrument::RegistryValue value;
            ASSERT_EQ(store.QueryValue("HKEY_LOCAL_MACHINE\\Software\\Writer" + std::to_string(w),
                                       "v" + std::to_string(i), value),
                      0u)
                << w << " " << i;
            EXPECT_EQ(value.data, std::to_string(i));
        }
    }
    EXPECT_FALSE(fs::exists(root_ / ".instrument" / "registry.json.new"));
}

TEST_F(RegistryTest, ADamagedFileIsReportedAndNotOverwritten) {
    for (const char* damaged :
         {"{not json", "[]", "{\"keys\":{\"X\":5}}",
          "{\"keys\":{\"X\":{\"path\":\"X\",\"values\":{\"V\":{\"name\":\"V\"}}}}}"}) {
        { std::ofstream(root_ / ".instrument" / "registry.json") << damaged; }
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
                  Code(ERROR_REGISTRY_CORRUPT))
            << damaged;
        BYTE buffer[4];
        DWORD size = sizeof buffer;
        EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"V", nullptr, nullptr, buffer, &size),
                  Code(ERROR_REGISTRY_CORRUPT));
        std::ifstream in(root_ / ".instrument" / "registry.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, damaged);
    }
}

} // namespace
