// A temporary device root with a launcher file at "\\ROMDisk\\Setup.exe" that reports itself as
// the running executable, a status queue of the test's own, and a package object whose list
// the tests can look into.
#pragma once

#include "ce_testing/runtime.h"
#include "channels/status_queue.h"
#include "items/update_item.h"
#include "package_builder.h"
#include "test_name.h"
#include "update/setup_package.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace package_test {

// The class name of an item.
inline std::string KindOf(const UpdateItem* item) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(*item).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : typeid(*item).name();
    std::free(name);
    return out;
}

struct Listed {
    std::string kind;
    DWORD stage;
    DWORD order;
    DWORD typeCode;
    DWORD payloadOffset;
};

class TestPackage : public ExecutablePackage {
  public:
    using ExecutablePackage::ExecutablePackage;
    using SetupPackage::itemList;
    using SetupPackage::markerEnd;
    using SetupPackage::packageFile;
    using SetupPackage::payloadBase;
    using SetupPackage::tableSize;

    // The list from first to last.
    std::vector<Listed> Items() {
        std::vector<Listed> out;
        if (itemList == nullptr || itemList->Current() == nullptr) {
            return out;
        }
        itemList->First();
        do {
            const auto* e = static_cast<const ItemListEntry*>(itemList->Current());
            out.push_back(
                {KindOf(e->item), e->stage, e->order, e->item->typeCode, e->item->payloadOffset});
        } while (itemList->Next() == 0);
        return out;
    }
    std::vector<std::string> Kinds() {
        std::vector<std::string> out;
        for (const Listed& l : Items()) {
            out.push_back(l.kind);
        }
        return out;
    }
    // Opens the launcher file and reads its table, as Run does before the list is built.
    bool OpenAndReadTable() { return Open() && ReadTable(); }
};

class PackageFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("package-test-" + std::to_string(std::random_device{}()));
        for (const char* folder : {".instrument", "ROMDisk", "ROMDisk2", "Temp", "Windows"}) {
            std::filesystem::create_directories(root / folder);
        }
        ce_internal::SetDeviceRootForTesting(root);
        ce_internal::SetModulePathForTesting(u"\\ROMDisk\\Setup.exe");
        queue = std::make_unique<StatusQueue>(NameOfThisTest(u"PKGQ_").c_str());
        ASSERT_TRUE(queue->IsUsable());
    }
    void TearDown() override {
        queue.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::filesystem::path LauncherPath() const { return root / "ROMDisk" / "Setup.exe"; }
    void Install(const std::vector<unsigned char>& file) { WriteHostFile(LauncherPath(), file); }

    std::unique_ptr<TestPackage> Package(DWORD startStage = 0, DWORD resetPause = 0,
                                         DWORD noSkip = 0) {
        return std::make_unique<TestPackage>(queue.get(), startStage, resetPause, noSkip);
    }

    // Everything posted so far.
    std::vector<StatusRecord> Drain() {
        std::vector<StatusRecord> out;
        StatusRecord r{};
        while (queue->TakeRecord(r)) {
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::u16string> Texts(const std::vector<StatusRecord>& records) {
        std::vector<std::u16string> out;
        for (const StatusRecord& r : records) {
            if (r.kind == kStatusText) {
                out.emplace_back(r.text);
            }
        }
        return out;
    }
    std::vector<int> Progress(const std::vector<StatusRecord>& records) {
        std::vector<int> out;
        for (const StatusRecord& r : records) {
            if (r.kind == kStatusProgress) {
                EXPECT_EQ(r.values[1], 0);
                EXPECT_EQ(r.values[2], 0);
                out.push_back(r.values[0]);
            }
        }
        return out;
    }

    std::filesystem::path root;
    std::unique_ptr<StatusQueue> queue;
};

inline const std::u16string kChecking = u"Checking the file format...";
inline const std::u16string kBroken1 = u"ERROR: Setup File is broken(1)\r\n";
inline const std::u16string kBroken2 = u"ERROR: Setup File is broken(2)\r\n";

} // namespace package_test
