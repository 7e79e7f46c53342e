// The package reader: marker search, header and table checks, the item list construction and
// the run of the items, on launcher files assembled in a temporary device root.
#include "items/run_state.h"
#include "support/package_fixture.h"
#include "wire/container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace package_test;

namespace {

using Bytes = std::vector<unsigned char>;

TestEntry Entry(DWORD stage, DWORD order, DWORD type, std::size_t size = 40) {
    return {stage, order, type, PatternBytes(size, stage * 1000 + order * 100 + type + size)};
}

// Image, marker, header, table block, payloads, with the header given explicitly.
Bytes WithHeader(const Bytes& prefix, PackageHeader header, const Bytes& rest) {
    Bytes file = prefix;
    AppendMarker(file);
    Append(file, &header, sizeof(header));
    file.insert(file.end(), rest.begin(), rest.end());
    return file;
}

// ---- Marker search and header ----

struct HeaderCase {
    const char* name;
    std::function<Bytes()> build;
    bool accepted;
    std::size_t markerEnd; // when accepted
};

TEST_F(PackageFixture, MarkerSearchAndHeaderChecks) {
    const Bytes image = LauncherImage();
    const std::vector<TestEntry> one = {Entry(0, 0, 1)};
    const Bytes block = TableBlock(one);
    const auto tail = [&](const Bytes& prefix) {
        Bytes file = prefix;
        AppendMarker(file);
        AppendHeader(file, block);
        file.insert(file.end(), block.begin(), block.end());
        Append(file, one[0].payload.data(), one[0].payload.size());
        return file;
    };
    const auto plus = [&](const char* text) {
        Bytes prefix = image;
        Append(prefix, text, std::strlen(text));
        return prefix;
    };
    const std::uint32_t check = CheckValue(block.data(), block.size());
    const std::uint32_t size = static_cast<std::uint32_t>(block.size() + 8);
    const HeaderCase cases[] = {
        {"nothing appended", [&] { return image; }, false, 0},
        {"valid package", [&] { return tail(image); }, true, image.size() + 64},
        {"extra 1 before the marker", [&] { return tail(plus("1")); }, true, image.size() + 65},
        {"extra 11 before the marker", [&] { return tail(plus("11")); }, true, image.size() + 66},
        // The partial match runs up to the "1" inside the marker, so the marker that starts
        // at that "1" is missed.
        {"marker inside a longer partial match", [&] { return tail(plus("155E8E6A93E44BC68FC")); },
         false, 0},
        {"marker across a chunk boundary", [&] { return tail(LauncherImage(4096 - 30)); }, true,
         4096 - 30 + 64},
        {"marker at the start of the second chunk", [&] { return tail(LauncherImage(4096)); }, true,
         4096 + 64},
        {"ends after the marker",
         [&] {
             Bytes f = image;
             AppendMarker(f);
             return f;
         },
         false, 0},
        {"header cut short",
         [&] {
             Bytes f = image;
             AppendMarker(f);
             f.insert(f.end(), {56, 0, 0, 0, 1});
             return f;
         },
         false, 0},
        {"blockSize 8",
         [&] {
             return WithHeader(image, {8, 0xFFFFFFFFu}, block);
         },
         false, 0},
        {"blockSize 7",
         [&] {
             return WithHeader(image, {7, 0xFFFFFFFFu}, block);
         },
         false, 0},
        {"blockSize 0",
         [&] {
             return WithHeader(image, {0, 0xFFFFFFFFu}, block);
         },
         false, 0},
        {"blockSize 9",
         [&] {
             return WithHeader(image, {9, ~std::uint32_t{block[0]}}, block);
         },
         true, image.size() + 64},
        {"wrong tableCheck",
         [&] {
             return WithHeader(image, {size, check + 1}, block);
         },
         false, 0},
        {"table cut short",
         [&] {
             return WithHeader(image, {size, check}, Bytes(block.begin(), block.end() - 1));
         },
         false, 0},
        {"blockSize past the end of the file",
         [&] {
             return WithHeader(image, {0x7FFFFF00u, check}, block);
         },
         false, 0},
        {"blockSize that wraps",
         [&] {
             return WithHeader(image, {0xFFFFFFFFu, check}, block);
         },
         false, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Install(c.build());
        auto package = Package();
        ASSERT_EQ(package->OpenAndReadTable(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(package->markerEnd, c.markerEnd);
        }
    }
}

TEST_F(PackageFixture, RejectedHeaderPostsBrokenOneAndBuildsNoList) {
    Install(WithHeader(LauncherImage(), {8, 0xFFFFFFFFu}, Bytes(48, 0)));
    auto package = Package();
    EXPECT_FALSE(package->Run());
    EXPECT_EQ(Texts(Drain()), (std::vector<std::u16string>{kChecking, kBroken1}));
    EXPECT_EQ(package->itemList, nullptr);
}

TEST_F(PackageFixture, MissingLauncherFileIsBrokenOne) {
    auto package = Package();
    EXPECT_FALSE(package->Run());
    EXPECT_EQ(Texts(Drain()), (std::vector<std::u16string>{kChecking, kBroken1}));
}

TEST_F(PackageFixture, PackageWithoutStatusQueueDoesNothing) {
    Install(BuildLauncher({Entry(9, 0, 10)}));
    TestPackage package(nullptr, 9, 0, 0);
    EXPECT_FALSE(package.Run());
    EXPECT_EQ(package.packageFile.Get(), nullptr);
}

// ---- Table walk ----

TEST_F(PackageFixture, EightEntriesWithOrWithoutRemainderBytes) {
    // 200 bytes of header and table hold exactly eight entries; a remainder shorter than an
    // entry only counts in tableCheck, and the payloads begin behind it.
    for (std::size_t extra : {0u, 10u, 18u, 23u}) {
        SCOPED_TRACE(extra);
        std::vector<TestEntry> entries;
        for (DWORD i = 0; i < 8; ++i) {
            entries.push_back(Entry(0, i, 1, 30 + i));
        }
        Install(BuildLauncher(entries, PatternBytes(extra, 99)));
        auto package = Package();
        ASSERT_TRUE(package->OpenAndReadTable());
        EXPECT_EQ(package->tableSize, 192 + extra);
        EXPECT_EQ(package->payloadBase, package->markerEnd + 200 + extra);
        ASSERT_TRUE(package->BuildItemList());
        const auto items = package->Items();
        ASSERT_EQ(items.size(), 9u);
        EXPECT_EQ(items[0].kind, "InstallerPrepareItem");
        DWORD offset = package->payloadBase;
        for (DWORD i = 0; i < 8; ++i) {
            EXPECT_EQ(items[i + 1].kind, "UnpackerToolItem");
            EXPECT_EQ(items[i + 1].typeCode, 1u);
            EXPECT_EQ(items[i + 1].payloadOffset, offset);
            offset += 30 + i;
        }
        // One value per step of the walk, the step that meets the remainder included.
        EXPECT_EQ(Progress(Drain()).size(), 8 + (extra != 0 ? 1 : 0) + 1);
    }
}

TEST_F(PackageFixture, AllZeroEntryEndsTheWalk) {
    const std::vector<TestEntry> entries = {Entry(0, 0, 1, 33), Entry(0, 1, 21, 44)};
    // Behind the terminator an entry that would fail the construction if it were read.
    Bytes extra(24, 0);
    PackageEntry bad{10, 0, 0, 0, 99, 0, 0};
    Append(extra, &bad, sizeof(bad));
    Install(BuildLauncher(entries, extra));
    auto package = Package();
    ASSERT_TRUE(package->OpenAndReadTable());
    ASSERT_TRUE(package->BuildItemList());
    const auto items = package->Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].kind, "InstallerPrepareItem");
    EXPECT_EQ(items[1].kind, "UnpackerToolItem");
    EXPECT_EQ(items[1].payloadOffset, package->payloadBase);
    EXPECT_EQ(items[2].kind, "ProductCheckToolItem");
    EXPECT_EQ(items[2].payloadOffset, package->payloadBase + 33);
    EXPECT_EQ(Progress(Drain()).size(), 3u + 1u);
}

TEST_F(PackageFixture, EmptyPayloadIsAnEntryNotTheEnd) {
    const std::vector<TestEntry> entries = {Entry(0, 0, 21, 0), Entry(0, 1, 1, 50)};
    ASSERT_EQ(CheckValue(nullptr, 0), 0xFFFFFFFFu);
    Install(BuildLauncher(entries));
    auto package = Package();
    ASSERT_TRUE(package->OpenAndReadTable());
    ASSERT_TRUE(package->BuildItemList());
    const auto items = package->Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].kind, "ProductCheckToolItem");
    EXPECT_EQ(items[2].kind, "UnpackerToolItem");
    EXPECT_EQ(items[1].payloadOffset, package->payloadBase);
    EXPECT_EQ(items[2].payloadOffset, package->payloadBase);
}

TEST_F(PackageFixture, TypeCodesThatFailTheConstruction) {
    for (DWORD code : {0u, 13u, 14u, 28u, 38u, 40u, 49u, 52u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        Install(BuildLauncher({Entry(0, 0, 1), Entry(0, 1, code)}));
        auto package = Package();
        EXPECT_FALSE(package->Run());
        const auto records = Drain();
        EXPECT_EQ(Texts(records), (std::vector<std::u16string>{kChecking, kBroken2}));
        EXPECT_EQ(Progress(records).size(), 2u); // no 10000: the walk failed
        // The item made before the failure stays in the list until the package goes.
        EXPECT_EQ(package->Kinds(), std::vector<std::string>{"UnpackerToolItem"});
    }
}

// ---- Which entries give items ----

struct ListCase {
    const char* name;
    std::vector<TestEntry> entries;
    DWORD startStage;
    DWORD resetPause;
    DWORD noSkip;
    bool built;
    std::vector<std::string> kinds;
};

TEST_F(PackageFixture, StageFilterTypeCodesAndAutomaticItems) {
    const std::string P = "InstallerPrepareItem";
    const std::string R = "RelaunchItem";
    const std::string Z = "PauseItem";
    const std::string U = "UnpackerToolItem";
    const std::string C = "ProductCheckItem";
    const std::string S = "SetupMainResetItem";
    const std::string V = "VersionInfoItem";
    const ListCase cases[] = {
        {"no item from the table", {Entry(0, 0, 27)}, 0, 0, 0, true, {P}},
        {"no item from the table at stage 9", {Entry(0, 0, 27)}, 9, 0, 0, true, {}},
        {"stage filter before the type code",
         {Entry(0, 0, 1), Entry(4, 0, 99)},
         5,
         0,
         0,
         true,
         {P, U}},
        {"unknown type code that passes the filter",
         {Entry(0, 0, 1), Entry(4, 0, 99)},
         4,
         0,
         0,
         false,
         {U}},
        {"codes 27 and 34 make no item",
         {Entry(0, 0, 27), Entry(0, 1, 34), Entry(0, 2, 1)},
         0,
         0,
         0,
         true,
         {P, U}},
        {"version text at stage 0 without stage 9", {Entry(0, 0, 10)}, 0, 0, 0, true, {P}},
        {"version text at stage 0 with stage 9", {Entry(0, 0, 10)}, 9, 0, 0, true, {V}},
        {"version text at stage 9 with stage 9", {Entry(9, 0, 10)}, 9, 0, 0, true, {V}},
        {"version text at stage 3 with stage 9", {Entry(3, 0, 10)}, 9, 0, 0, true, {}},
        {"only stage 1", {Entry(1, 0, 17)}, 0, 0, 0, true, {P, C}},
        {"stages 1 and 3", {Entry(3, 0, 50), Entry(1, 0, 17)}, 0, 0, 0, true, {P, C, R, S}},
        {"stages 2 and 3", {Entry(2, 0, 17), Entry(3, 0, 50)}, 0, 0, 0, true, {P, C, S}},
        {"stage 0 and 2", {Entry(0, 0, 1), Entry(2, 0, 50)}, 0, 0, 0, true, {P, U, S}},
        {"stages 1 and 9", {Entry(1, 0, 17), Entry(9, 0, 27)}, 0, 0, 0, true, {P, C}},
        {"stage 1 filtered out", {Entry(1, 0, 17), Entry(2, 0, 50)}, 2, 0, 0, true, {P, S}},
        {"stages 1 and 2 started at 1",
         {Entry(1, 0, 17), Entry(2, 0, 50)},
         1,
         0,
         0,
         true,
         {P, C, R, S}},
        {"reset pause", {Entry(1, 0, 17), Entry(2, 0, 50)}, 0, 1, 0, true, {P, C, Z, R, S}},
        {"reset pause without a later stage", {Entry(1, 0, 17)}, 0, 1, 0, true, {P, C}},
        // Equal (stage, order) pairs keep their insertion order, so the automatic items follow
        // table entries that carry the very same orders.
        {"table orders at the end of stage 1",
         {Entry(1, 0xFFFFFFFFu, 17), Entry(1, 0xFFFFFFFEu, 50), Entry(2, 0, 50)},
         0,
         1,
         0,
         true,
         {P, S, Z, C, R, S}},
        {"stage 0 order 0 stays behind the prepare item", {Entry(0, 0, 1)}, 0, 0, 0, true, {P, U}},
        {"stages above 9", {Entry(10, 0, 17), Entry(12, 0, 50)}, 0, 0, 0, true, {P, C, S}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        suppressRelaunch = false;
        Install(BuildLauncher(c.entries));
        auto package = Package(c.startStage, c.resetPause, c.noSkip);
        ASSERT_TRUE(package->OpenAndReadTable());
        EXPECT_EQ(package->BuildItemList(), c.built);
        EXPECT_EQ(package->Kinds(), c.kinds);
        const bool relaunch = std::find(c.kinds.begin(), c.kinds.end(), R) != c.kinds.end();
        EXPECT_EQ(suppressRelaunch, relaunch);
        for (const Listed& l : package->Items()) {
            if (l.kind == R || l.kind == Z) {
                EXPECT_EQ(l.stage, 1u);
                EXPECT_EQ(l.order, l.kind == R ? 0xFFFFFFFFu : 0xFFFFFFFEu);
                EXPECT_EQ(l.typeCode, 0u);
            }
        }
        Drain();
    }
    suppressRelaunch = false;
}

TEST_F(PackageFixture, NoSkipOptionPassesOverTheCheckKindsAndKeepsPayloadPositions) {
    const std::vector<std::pair<DWORD, std::string>> checks = {
        {18, "BootloaderCheckItem"},  {19, "BitmapCheckItem"},   {20, "OsCheckItem"},
        {23, "ServiceToolCheckItem"}, {24, "BackupOsCheckItem"}, {32, "BitmapCheckItem2"},
        {33, "BitmapCheckItem3"}};
    std::vector<TestEntry> entries;
    DWORD order = 0;
    for (const auto& [code, kind] : checks) {
        entries.push_back(Entry(0, order, code, 20 + order));
        ++order;
        entries.push_back(Entry(0, order, 1, 20 + order));
        ++order;
    }
    Install(BuildLauncher(entries));
    for (DWORD noSkip : {0u, 1u}) {
        SCOPED_TRACE(noSkip);
        auto package = Package(0, 0, noSkip);
        ASSERT_TRUE(package->OpenAndReadTable());
        ASSERT_TRUE(package->BuildItemList());
        std::vector<std::string> expected = {"InstallerPrepareItem"};
        std::vector<DWORD> offsets = {0};
        DWORD offset = package->payloadBase;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i % 2 == 1 || noSkip == 0) {
                expected.push_back(i % 2 == 1 ? "UnpackerToolItem" : checks[i / 2].second);
                offsets.push_back(offset);
            }
            offset += static_cast<DWORD>(entries[i].payload.size());
        }
        const auto items = package->Items();
        EXPECT_EQ(package->Kinds(), expected);
        ASSERT_EQ(items.size(), offsets.size());
        for (std::size_t i = 1; i < items.size(); ++i) {
            EXPECT_EQ(items[i].payloadOffset, offsets[i]) << i;
        }
        Drain();
    }
}

// ---- Damaged payloads ----

TEST_F(PackageFixture, ChangedPayloadByteInTheThirdEntryIsBrokenTwo) {
    const std::vector<TestEntry> entries = {Entry(0, 0, 1), Entry(0, 1, 21), Entry(0, 2, 1)};
    Bytes file = BuildLauncher(entries);
    file[file.size() - 5] ^= 0x40;
    Install(file);
    auto package = Package();
    EXPECT_FALSE(package->Run());
    const auto records = Drain();
    EXPECT_EQ(Texts(records), (std::vector<std::u16string>{kChecking, kBroken2}));
    EXPECT_EQ(Progress(records).size(), 3u);
    EXPECT_EQ(package->Kinds(),
              (std::vector<std::string>{"UnpackerToolItem", "ProductCheckToolItem"}));
}

TEST_F(PackageFixture, TruncatedFile) {
    const std::vector<TestEntry> entries = {Entry(0, 0, 1, 100), Entry(0, 1, 21, 100)};
    const Bytes file = BuildLauncher(entries);
    // Bytes cut off the end: up to 200 lie in the payloads, more in the table.
    struct Case {
        std::size_t cut;
        std::u16string text;
    };
    for (const Case& c : {Case{1, kBroken2}, Case{100, kBroken2}, Case{150, kBroken2},
                          Case{200, kBroken2}, Case{201, kBroken1}, Case{230, kBroken1}}) {
        SCOPED_TRACE(c.cut);
        Install(Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(c.cut)));
        auto package = Package();
        EXPECT_FALSE(package->Run());
        EXPECT_EQ(Texts(Drain()), (std::vector<std::u16string>{kChecking, c.text}));
    }
}

TEST_F(PackageFixture, PayloadLengthThatWrapsIsBrokenTwoEvenWhenFilteredOut) {
    // The filtered entry's length wraps the payload position around to the first payload, whose
    // bytes the last entry claims: read from there, they would pass its check.
    const TestEntry first = Entry(0, 0, 1, 30);
    TestEntry last = first;
    last.order = 1;
    last.typeCode = 21;
    Bytes block = TableBlock({first});
    PackageEntry wrapping{0u - 30u, 0x12345678u, 0, 1, 17, 0, 0};
    Append(block, &wrapping, sizeof(wrapping));
    const Bytes rest = TableBlock({last});
    block.insert(block.end(), rest.begin(), rest.end());
    Bytes file = LauncherImage();
    AppendMarker(file);
    AppendHeader(file, block);
    file.insert(file.end(), block.begin(), block.end());
    Append(file, first.payload.data(), first.payload.size());
    Append(file, last.payload.data(), last.payload.size());
    Install(file);
    auto package = Package(2);
    EXPECT_FALSE(package->Run());
    EXPECT_EQ(Texts(Drain()), (std::vector<std::u16string>{kChecking, kBroken2}));
    // The wrapped length runs past the end of the file: found before any item is made.
    EXPECT_TRUE(package->Kinds().empty());
}

TEST_F(PackageFixture, FilteredEntryPastTheEndBreaksThePackageBeforeAnyItem) {
    // The payloads of stage 1 lie last; started at stage 2 they get no item, yet a file cut
    // inside them is refused before anything runs. The item list alone does not read them.
    const std::vector<TestEntry> entries = {Entry(0, 0, 1), Entry(1, 0, 17, 500)};
    const Bytes file = BuildLauncher(entries);
    Install(Bytes(file.begin(), file.end() - 300));
    {
        auto package = Package(2);
        ASSERT_TRUE(package->OpenAndReadTable());
        EXPECT_TRUE(package->BuildItemList());
        EXPECT_EQ(package->Kinds(),
                  (std::vector<std::string>{"InstallerPrepareItem", "UnpackerToolItem"}));
    }
    Drain();
    auto package = Package(2);
    EXPECT_FALSE(package->Run());
    EXPECT_EQ(Texts(Drain()), (std::vector<std::u16string>{kChecking, kBroken2}));
    EXPECT_TRUE(package->Kinds().empty());
}

TEST_F(PackageFixture, EveryChangedByteOfMarkerHeaderAndTableIsRejected) {
    const std::vector<TestEntry> entries = {Entry(9, 0, 10, 30), Entry(9, 1, 10, 20)};
    const Bytes file = BuildLauncher(entries);
    const std::size_t markerStart = LauncherImage().size();
    const std::size_t payloadBase = markerStart + 64 + 8 + 48;
    {
        Install(file);
        auto package = Package(9);
        ASSERT_TRUE(package->Run());
        ASSERT_EQ(Texts(Drain()), std::vector<std::u16string>{kChecking});
    }
    for (std::size_t i = markerStart; i < payloadBase; ++i) {
        SCOPED_TRACE(i);
        Bytes damaged = file;
        damaged[i] ^= 0xFF;
        Install(damaged);
        auto package = Package(9);
        EXPECT_FALSE(package->Run());
        const auto texts = Texts(Drain());
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], kChecking);
        EXPECT_TRUE(texts[1] == kBroken1 || texts[1] == kBroken2);
    }
}

// ---- The shipped layout ----

struct ShippedEntry {
    DWORD length;
    DWORD order;
    DWORD stage;
    DWORD typeCode;
    DWORD sum; // byte sum of the payload
};

// Writes a launcher laid out like the shipped one (84,481,756 bytes). The large payloads are
// mostly holes: a run of 0xFF bytes at their start and one byte at their end give each the
// byte sum chosen, and so the table the check value of the shipped table.
void WriteShippedLike(const std::filesystem::path& path) {
    const std::string versions = "SetupMain=3.55\r\nBootloader=2-0.01_02\r\nOS=2-1.02EN_07\r\n";
    DWORD versionSum = 0;
    for (unsigned char c : versions) {
        versionSum += c;
    }
    const ShippedEntry table[] = {
        {65536, 0, 0, 1, 0xFFF1},     {17529, 1, 0, 21, 0xFFF3},    {21109469, 0, 2, 50, 0xFFF5},
        {3012269, 1, 2, 50, 0xFFF7},  {10374524, 2, 2, 51, 0xFFF9}, {209, 0, 1, 17, 0xD02F},
        {49667406, 1, 1, 50, 0xFFFB}, {54, 0, 9, 10, versionSum},
    };
    Bytes head = LauncherImage(234496);
    AppendMarker(head);
    Bytes block;
    for (const ShippedEntry& e : table) {
        PackageEntry record{e.length, ~e.sum, e.order, e.stage, e.typeCode, 0, 0};
        Append(block, &record, sizeof(record));
    }
    AppendHeader(head, block);
    head.insert(head.end(), block.begin(), block.end());

    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, 84481756);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
    std::uint64_t position = head.size();
    for (const ShippedEntry& e : table) {
        Bytes payload;
        if (e.typeCode == 10) {
            payload.assign(versions.begin(), versions.end());
            out.seekp(static_cast<std::streamoff>(position));
            out.write(reinterpret_cast<const char*>(payload.data()), 54);
        } else {
            const DWORD run = e.sum / 255;
            const char remainder = static_cast<char>(e.sum % 255);
            const std::string ff(run, '\xFF');
            out.seekp(static_cast<std::streamoff>(position));
            out.write(ff.data(), static_cast<std::streamsize>(ff.size()));
            if (remainder != 0) {
                out.seekp(static_cast<std::streamoff>(position + e.length - 1));
                out.write(&remainder, 1);
            }
        }
        position += e.length;
    }
    ASSERT_EQ(position, 84481756u);
}

TEST_F(PackageFixture, ShippedLayoutGivesItsListsAndProgress) {
    WriteShippedLike(LauncherPath());
    {
        auto package = Package();
        ASSERT_TRUE(package->OpenAndReadTable());
        EXPECT_EQ(package->markerEnd, 234496u + 64u);
        EXPECT_EQ(package->tableSize, 192u);
        EXPECT_EQ(package->payloadBase, 234496u + 264u);
        std::ifstream in(LauncherPath(), std::ios::binary);
        in.seekg(234496 + 64);
        PackageHeader header{};
        in.read(reinterpret_cast<char*>(&header), sizeof(header));
        EXPECT_EQ(header.blockSize, 200u);
        EXPECT_EQ(header.tableCheck, 0xFFFFE3E4u);
    }
    const std::vector<std::string> common = {"UnpackerToolItem", "ProductCheckToolItem"};
    const std::vector<std::string> stage2 = {"SetupMainResetItem", "SetupMainResetItem",
                                             "SetupMainChildResetItem"};
    const auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const std::vector<std::string> full = join({{"InstallerPrepareItem"},
                                                common,
                                                {"ProductCheckItem", "SetupMainResetItem"},
                                                {"RelaunchItem"},
                                                stage2});
    const std::vector<std::string> paused = join({{"InstallerPrepareItem"},
                                                  common,
                                                  {"ProductCheckItem", "SetupMainResetItem"},
                                                  {"PauseItem", "RelaunchItem"},
                                                  stage2});
    const std::vector<std::string> fromTwo = join({{"InstallerPrepareItem"}, common, stage2});
    const std::vector<std::string> tail = join({{"InstallerPrepareItem"}, common});
    const std::vector<std::string> versionOnly = join({common, {"VersionInfoItem"}});
    struct Case {
        DWORD startStage;
        DWORD resetPause;
        const std::vector<std::string>* kinds;
    };
    const Case cases[] = {{0, 0, &full},          {1, 0, &full},        {0, 1, &paused},
                          {2, 0, &fromTwo},       {3, 0, &tail},        {4, 0, &tail},
                          {5, 0, &tail},          {6, 0, &tail},        {7, 0, &tail},
                          {8, 0, &tail},          {9, 0, &versionOnly}, {10, 0, &tail},
                          {0xFFFFFFFFu, 0, &tail}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startStage);
        auto package = Package(c.startStage, c.resetPause);
        ASSERT_TRUE(package->OpenAndReadTable());
        ASSERT_TRUE(package->BuildItemList());
        EXPECT_EQ(package->Kinds(), *c.kinds);
        std::vector<int> progress = {27, 35, 37, 2536, 2892, 4120, 4120, 9999};
        if (c.startStage != 9) {
            progress.push_back(10000);
        }
        const auto records = Drain();
        EXPECT_EQ(Progress(records), progress);
        EXPECT_TRUE(Texts(records).empty());
    }
    suppressRelaunch = false;
}

// ---- Ordering and running with items of the test's own ----

struct ItemLog {
    std::vector<int> ran;
    int destroyed = 0;
};

class FakeItem : public UpdateItem {
  public:
    FakeItem(ItemLog& log, int id, bool succeeds) : log_(log), id_(id), succeeds_(succeeds) {}
    ~FakeItem() override { ++log_.destroyed; }
    BOOL Run() override {
        log_.ran.push_back(id_);
        return succeeds_ ? TRUE : FALSE;
    }
    int id() const { return id_; }

  private:
    ItemLog& log_;
    int id_;
    bool succeeds_;
};

// Puts a FakeItem in place of every item that the construction inserts.
class FakeItemPackage : public TestPackage {
  public:
    FakeItemPackage(StatusQueue* queue, DWORD stage, ItemLog& log, std::set<int> failing)
        : TestPackage(queue, stage, 0, 0), log_(log), failing_(std::move(failing)) {}
    BOOL InsertItem(DWORD stage, DWORD order, UpdateItem* item) override {
        const DWORD offset = item->payloadOffset;
        delete item;
        ++next_;
        auto* fake = new FakeItem(log_, next_, failing_.count(next_) == 0);
        fake->payloadOffset = offset;
        return SetupPackage::InsertItem(stage, order, fake);
    }
    void StartList() {
        itemList.reset(new ItemList);
        itemList->Reset();
    }

  private:
    ItemLog& log_;
    std::set<int> failing_;
    int next_ = 0;
};

TEST_F(PackageFixture, InsertItemSortsByStageThenOrderKeepingEqualPairsInInsertionOrder) {
    ItemLog log;
    {
        FakeItemPackage package(queue.get(), 0, log, {});
        package.StartList();
        const std::pair<DWORD, DWORD> pairs[] = {{1, 0}, {1, 0xFFFFFFFFu}, {1, 1},
                                                 {0, 5}, {2, 0},           {1, 1}};
        int id = 0;
        for (const auto& [stage, order] : pairs) {
            ASSERT_TRUE(
                package.SetupPackage::InsertItem(stage, order, new FakeItem(log, ++id, true)));
        }
        std::vector<std::pair<DWORD, DWORD>> listed;
        std::vector<int> ids;
        package.itemList->First();
        do {
            const auto* e = static_cast<const ItemListEntry*>(package.itemList->Current());
            listed.emplace_back(e->stage, e->order);
            ids.push_back(static_cast<FakeItem*>(e->item)->id());
        } while (package.itemList->Next() == 0);
        EXPECT_EQ(listed, (std::vector<std::pair<DWORD, DWORD>>{
                              {0, 5}, {1, 0}, {1, 1}, {1, 1}, {1, 0xFFFFFFFFu}, {2, 0}}));
        EXPECT_EQ(ids, (std::vector<int>{4, 1, 3, 6, 2, 5}));
    }
    EXPECT_EQ(log.destroyed, 6); // the package destroys its items, each once
}

TEST_F(PackageFixture, StageOffsetIsThePayloadOfTheFirstItemOfAnEarlierStage) {
    Install(BuildLauncher({Entry(0, 0, 1)}));
    ItemLog log;
    FakeItemPackage package(queue.get(), 0, log, {});
    ASSERT_TRUE(package.Open());
    const DWORD size = static_cast<DWORD>(std::filesystem::file_size(LauncherPath()));
    package.StartList();
    for (const auto& [stage, offset] :
         std::vector<std::pair<DWORD, DWORD>>{{3, 400}, {0, 100}, {2, 300}, {1, 200}, {1, 250}}) {
        auto* item = new FakeItem(log, 0, true);
        item->payloadOffset = offset;
        ASSERT_TRUE(package.SetupPackage::InsertItem(stage, 0, item));
    }
    EXPECT_EQ(package.StageOffset(0), size);
    EXPECT_EQ(package.StageOffset(1), size);
    EXPECT_EQ(package.StageOffset(2), 200u);
    EXPECT_EQ(package.StageOffset(3), 200u);
    EXPECT_EQ(package.StageOffset(9), 200u);
}

TEST_F(PackageFixture, RunRunsItemsInListOrderUntilOneFails) {
    const std::vector<TestEntry> entries = {Entry(9, 3, 10), Entry(0, 0, 1), Entry(9, 1, 10),
                                            Entry(9, 2, 10)};
    Install(BuildLauncher(entries));
    struct Case {
        std::set<int> failing;
        BOOL result;
        std::vector<int> ran;
    };
    // Fake items are numbered in table order; the list runs stage 0 first, then by order.
    for (const Case& c : {Case{{}, TRUE, {2, 3, 4, 1}}, Case{{2}, FALSE, {2}},
                          Case{{4}, FALSE, {2, 3, 4}}, Case{{1}, FALSE, {2, 3, 4, 1}}}) {
        ItemLog log;
        {
            FakeItemPackage package(queue.get(), 9, log, c.failing);
            EXPECT_EQ(package.Run(), c.result);
            EXPECT_EQ(log.ran, c.ran);
            // A failing item reports for itself: the run adds no text.
            EXPECT_EQ(Texts(Drain()), std::vector<std::u16string>{kChecking});
        }
        EXPECT_EQ(log.destroyed, 4);
    }
}

TEST_F(PackageFixture, ItemsInsertedBeforeAFailedConstructionAreDestroyedWithThePackage) {
    Bytes file = BuildLauncher({Entry(0, 0, 1), Entry(0, 1, 1), Entry(0, 2, 1)});
    file.back() ^= 1;
    Install(file);
    ItemLog log;
    {
        FakeItemPackage package(queue.get(), 0, log, {});
        EXPECT_FALSE(package.Run());
        EXPECT_TRUE(log.ran.empty());
        EXPECT_EQ(log.destroyed, 0);
    }
    EXPECT_EQ(log.destroyed, 2);
}

TEST_F(PackageFixture, RealItemsRunAtStageNine) {
    Install(BuildLauncher({Entry(9, 0, 10), Entry(9, 1, 10), Entry(3, 0, 99)}));
    auto package = Package(9);
    EXPECT_TRUE(package->Run());
    const auto records = Drain();
    EXPECT_EQ(Texts(records), std::vector<std::u16string>{kChecking});
    EXPECT_EQ(package->Kinds(), (std::vector<std::string>{"VersionInfoItem", "VersionInfoItem"}));
}

TEST_F(PackageFixture, RunWithAnEmptyListSucceeds) {
    Install(BuildLauncher({Entry(0, 0, 27), Entry(4, 0, 17)}));
    auto package = Package(9);
    EXPECT_TRUE(package->Run());
    EXPECT_TRUE(package->Items().empty());
}

} // namespace
