// Tools, checks and installers on a temporary root without a running instrument: the folder
// unpacker cannot be started there, so every packed payload fails to unpack. What follows from
// that failure is tested here; the runs with real programs are end-to-end tests.
#include "support/item_fixture.h"

#include "items/item_factory.h"
#include "items/tool_items.h"

namespace {

namespace fs = std::filesystem;
using TextList = std::vector<std::u16string>;

std::string ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ToolItemTest : public ItemTest {
  protected:
    std::unique_ptr<UpdateItem> Make(std::uint32_t code, const PayloadRecord& record) {
        std::unique_ptr<UpdateItem> item(CreateTableItem(code, record));
        EXPECT_NE(item, nullptr);
        if (item != nullptr) {
            item->AttachStatusQueue(queue.get());
        }
        return item;
    }
};

// ---- UnpackerToolItem ----

TEST_F(ToolItemTest, UnpackerToolInstallsItsPayloadAsTheUnpacker) {
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing an installed unpacker" : "first installation");
        if (existing) {
            WriteHostFile("Windows/packfolder.exe", "an older unpacker");
        } else {
            fs::remove(Host("Windows/packfolder.exe"));
        }
        const std::string bytes = SomeBytes(5000, existing ? 7 : 8);
        if (packageFile != nullptr) {
            CloseHandle(packageFile);
        }
        auto item = Make(1, Package(bytes, 1000, 3000));
        ASSERT_TRUE(item->VerifyPayload());
        EXPECT_TRUE(item->Run());
        EXPECT_EQ(Texts(), TextList{u"Setting tool..."});
        EXPECT_EQ(ReadHostFile(Host("Windows/packfolder.exe")), bytes.substr(1000, 3000));
        EXPECT_FALSE(fs::exists(Host("ROMDisk2/Temp/SetupKVR/Temp.bin")));
    }
}

TEST_F(ToolItemTest, UnpackerToolWithAPayloadCutShortKeepsTheInstalledUnpacker) {
    WriteHostFile("Windows/packfolder.exe", "the installed unpacker");
    auto item = Make(1, Package(SomeBytes(2000), 1500, 1000)); // ends beyond the file
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Setting tool..."});
    EXPECT_EQ(ReadHostFile(Host("Windows/packfolder.exe")), "the installed unpacker");
}

// ---- ProductCheckToolItem ----

TEST_F(ToolItemTest, ProductCheckToolCopiesNothingWhenUnpackingFails) {
    // A check program left over from an earlier update must not be installed in its place.
    WriteHostFile("ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe", "left over");
    auto item = Make(21, Package(SomeBytes(3000), 1000, 1500));
    EXPECT_FALSE(item->Run());
    EXPECT_TRUE(Texts().empty());
    EXPECT_FALSE(fs::exists(Host("Windows/ChkKvrProd.exe")));
}

// ---- The installed-part checks ----

struct CheckCase {
    std::uint32_t code;
    bool* flag;
    const char16_t* announcement; // null: the kind posts nothing
};

TEST_F(ToolItemTest, ChecksThatCannotRunTheirProgramLetTheRunGoOnWithoutSkipping) {
    const CheckCase cases[] = {
        {18, &skipBootloader, nullptr},
        {19, &skipBitmap, nullptr},
        {32, &skipBitmap2, nullptr},
        {33, &skipBitmap3, nullptr},
        {20, &skipOs, u"Checking Installed OS..."},
        {24, &skipBackupOs, u"Checking Installed Backup OS..."},
        {23, &skipServiceTool, nullptr},
    };
    const PayloadRecord record = Package(SomeBytes(3000), 1000, 1500);
    for (const CheckCase& c : cases) {
        for (bool before : {false, true}) {
            SCOPED_TRACE("type code " + std::to_string(c.code) + (before ? ", flag set" : ""));
            *c.flag = before;
            // Even with the check program in place the unpacking fails first, so it is not run.
            WriteHostFile("ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe", "check");
            auto item = Make(c.code, record);
            EXPECT_TRUE(item->Run());
            EXPECT_EQ(*c.flag, before);
            EXPECT_EQ(Texts(), c.announcement == nullptr ? TextList{} : TextList{c.announcement});
            EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR")));
        }
    }
}

// ---- ServiceToolItem and the cabinet installer ----

TEST_F(ToolItemTest, ServiceToolFoundUpToDateOnlySaysSo) {
    skipServiceTool = true;
    WriteHostFile("Temp/SetupKVR/cepresvcs.cab", "cabinet");
    auto item = Make(4, Package(SomeBytes(3000), 1000, 1500));
    EXPECT_TRUE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Skip Update Service Tool\r\n"});
    // Nothing was unpacked: the scratch folder and its cabinet are as they were.
    EXPECT_EQ(ReadHostFile(Host("Temp/SetupKVR/cepresvcs.cab")), "cabinet");
}

TEST_F(ToolItemTest, ServiceToolThatCannotUnpackFailsAndLeavesNoCabinet) {
    WriteHostFile("Temp/SetupKVR/cepresvcs.cab", "cabinet");
    auto item = Make(4, Package(SomeBytes(3000), 1000, 1500));
    EXPECT_FALSE(item->Run());
    EXPECT_EQ(Texts(), TextList{u"Updating Service Tool..."});
    EXPECT_FALSE(fs::exists(Host("Temp/SetupKVR/cepresvcs.cab")));
}

TEST(CabInstallCommandLine, QuotesTheCabinetBehindTheFixedOptions) {
    WCHAR line[kCabInstallCommandCapacity];
    ASSERT_TRUE(FormCabInstallCommandLine(line, kCabInstallCommandCapacity,
                                          u"\\Temp\\SetupKVR\\cepresvcs.cab"));
    EXPECT_EQ(std::u16string(line),
              u"/noaskdest /delete 0 /nouninstall /noui \"\\Temp\\SetupKVR\\cepresvcs.cab\"");

    // The longest path a cabinet item can hold still fits.
    const std::u16string longest = u"\\" + std::u16string(MAX_PATH - 2, u'c');
    ASSERT_TRUE(FormCabInstallCommandLine(line, kCabInstallCommandCapacity, longest.c_str()));
    EXPECT_EQ(std::u16string(line),
              u"/noaskdest /delete 0 /nouninstall /noui \"" + longest + u"\"");

    // An empty path (one that did not fit into the item) gives no command line.
    EXPECT_FALSE(FormCabInstallCommandLine(line, kCabInstallCommandCapacity, u""));
    EXPECT_EQ(line[0], 0);
    EXPECT_FALSE(FormCabInstallCommandLine(line, 50, u"\\Temp\\SetupKVR\\cepresvcs.cab"));
}

} // namespace
