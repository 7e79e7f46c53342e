// The shared judgement of a package's header and table block, and the walk over its entries,
// over plain bytes: what the launcher's reader and the packaging tool both apply.
#include "wire/byte_order.h"
#include "wire/container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t kPayloadBase = 1000;

struct RawEntry {
    std::uint32_t length = 0;
    std::uint32_t check = 0;
    std::uint32_t order = 0;
    std::uint32_t stage = 0;
    std::uint32_t type = 0;
    std::uint16_t refLength = 0;
    std::uint16_t refOffset = 0;
};

// An entry as it lies in the file, field by field little-endian.
void AppendEntry(Bytes& table, const RawEntry& e) {
    wire::AppendLe32(table, e.length);
    wire::AppendLe32(table, e.check);
    wire::AppendLe32(table, e.order);
    wire::AppendLe32(table, e.stage);
    wire::AppendLe32(table, e.type);
    wire::AppendLe16(table, e.refLength);
    wire::AppendLe16(table, e.refOffset);
}

Bytes Table(const std::vector<RawEntry>& entries, std::size_t extra = 0) {
    Bytes table;
    for (const RawEntry& e : entries) {
        AppendEntry(table, e);
    }
    table.insert(table.end(), extra, 0x5A);
    return table;
}

PackageHeader HeaderOf(const Bytes& table) {
    return {static_cast<std::uint32_t>(table.size() + kPackageHeaderSize),
            CheckValue(table.data(), table.size())};
}

// ---- Header and table block ----

struct JudgeCase {
    const char* label;
    PackageTableFault expected;
    // Changes the header of a valid two-entry table or the bytes after it.
    void (*damage)(PackageHeader& header, Bytes& afterHeader);
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.label;
}

class PackageTableJudgement : public testing::TestWithParam<JudgeCase> {};

TEST_P(PackageTableJudgement, JudgesHeaderAndCheckValue) {
    Bytes table = Table({{3, 7, 1, 2, 1}, {5, 9, 0, 0, 10}});
    PackageHeader header = HeaderOf(table);
    GetParam().damage(header, table);
    std::uint32_t computed = 0;
    EXPECT_EQ(CheckPackageTable(header, table, &computed), GetParam().expected);
    if (GetParam().expected == PackageTableFault::None ||
        GetParam().expected == PackageTableFault::Check) {
        EXPECT_EQ(computed, CheckValue(table.data(), header.blockSize - kPackageHeaderSize));
    }
    // Judged before the block is read, only the sizes count.
    const PackageTableFault early = CheckPackageHeader(header, table.size());
    EXPECT_EQ(early, GetParam().expected == PackageTableFault::Check ? PackageTableFault::None
                                                                     : GetParam().expected);
}

const JudgeCase kJudgeCases[] = {
    JudgeCase{"Valid", PackageTableFault::None, [](PackageHeader&, Bytes&) {}},
    JudgeCase{"BlockSize9", PackageTableFault::None,
              [](PackageHeader& h, Bytes& t) {
                  t.resize(1);
                  h = HeaderOf(t);
              }},
    JudgeCase{"BlockSize8", PackageTableFault::BlockSize,
              [](PackageHeader& h, Bytes&) { h.blockSize = 8; }},
    JudgeCase{"BlockSize0", PackageTableFault::BlockSize,
              [](PackageHeader& h, Bytes&) { h.blockSize = 0; }},
    JudgeCase{"StoredCheckDiffers", PackageTableFault::Check,
              [](PackageHeader& h, Bytes&) { h.tableCheck ^= 1; }},
    JudgeCase{"TableByteChanged", PackageTableFault::Check,
              [](PackageHeader&, Bytes& t) { t[30] ^= 0x80; }},
    JudgeCase{"TableShorterThanBlockSize", PackageTableFault::Incomplete,
              [](PackageHeader&, Bytes& t) { t.pop_back(); }},
    JudgeCase{"BlockSizeNearFourGiB", PackageTableFault::Incomplete,
              [](PackageHeader& h, Bytes&) { h.blockSize = 0xFFFFFFFFu; }},
    // Bytes beyond the table block (the payloads) are not part of the check value.
    JudgeCase{"PayloadsAfterTheBlock", PackageTableFault::None,
              [](PackageHeader&, Bytes& t) { t.insert(t.end(), 40, 0x33); }}};

INSTANTIATE_TEST_SUITE_P(Cases, PackageTableJudgement, testing::ValuesIn(kJudgeCases),
                         [](const testing::TestParamInfo<JudgeCase>& testCase) {
                             return testCase.param.label;
                         });

// ---- Walking the entries ----

struct RowExpectation {
    std::uint64_t payloadOffset;
    std::uint32_t type;
    // The reference as an offset into the table and a length; nullopt: none.
    std::optional<std::pair<std::size_t, std::size_t>> reference;
};

struct WalkCase {
    const char* label;
    Bytes table;
    std::vector<RowExpectation> rows;
    bool terminated;
    std::size_t remaining;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.label;
}

class PackageTableWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(PackageTableWalk, GivesEntriesPayloadOffsetsAndReferences) {
    const WalkCase& c = GetParam();
    PackageTableCursor cursor(c.table, kPayloadBase);
    std::vector<PackageTableRow> rows;
    for (PackageTableRow row; cursor.Next(row);) {
        rows.push_back(row);
    }
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].payloadOffset, c.rows[i].payloadOffset);
        EXPECT_EQ(rows[i].entry.typeCode, c.rows[i].type);
        if (c.rows[i].reference) {
            EXPECT_EQ(rows[i].reference.data(), c.table.data() + c.rows[i].reference->first);
            EXPECT_EQ(rows[i].reference.size(), c.rows[i].reference->second);
        } else {
            EXPECT_EQ(rows[i].reference.data(), nullptr);
            EXPECT_TRUE(rows[i].reference.empty());
        }
    }
    EXPECT_EQ(cursor.PayloadOffset(), rows.empty() ? kPayloadBase : rows.back().PayloadEnd());
    EXPECT_EQ(cursor.Terminated(), c.terminated);
    EXPECT_EQ(cursor.Remaining(), c.remaining);
    EXPECT_EQ(cursor.AtEnd(), c.remaining == 0);
    PackageTableRow again;
    EXPECT_FALSE(cursor.Next(again)) << "the walk stays ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageTableWalk,
    testing::Values(
        WalkCase{"PayloadsBackToBack",
                 Table({{3, 7, 1, 2, 1}, {0, 9, 0, 0, 21}, {5, 1, 0, 9, 10}}),
                 {{1000, 1, {{0, 0}}}, {1003, 21, {{0, 0}}}, {1003, 10, {{0, 0}}}},
                 false,
                 0},
        WalkCase{"FieldsInTheirPlaces",
                 Table({{0x01020304, 0x11, 0x21, 0x31, 0x41424344}}),
                 {{1000, 0x41424344, {{0, 0}}}},
                 false,
                 0},
        WalkCase{"TableShorterThanAnEntry", Table({}, 23), {}, false, 23},
        WalkCase{
            "RestAfterTheLastEntry", Table({{3, 7, 1, 2, 1}}, 7), {{1000, 1, {{0, 0}}}}, false, 7},
        WalkCase{"TerminatorEndsTheWalk",
                 Table({{3, 7, 1, 2, 1}, {}, {4, 4, 4, 4, 4}}, 5),
                 {{1000, 1, {{0, 0}}}},
                 true,
                 24 + 24 + 5},
        // Zero length and zero check end the table whatever the other fields hold.
        WalkCase{"TerminatorByLengthAndCheckAlone", Table({{0, 0, 5, 6, 7, 8, 9}}), {}, true, 24},
        WalkCase{"EmptyPayloadIsNoTerminator",
                 Table({{0, 1, 0, 0, 2}}),
                 {{1000, 2, {{0, 0}}}},
                 false,
                 0},
        WalkCase{"ReferenceInsideTheBlock",
                 Table({{1, 1, 0, 0, 1, 8, 30}}, 20),
                 {{1000, 1, {{30, 8}}}},
                 false,
                 20},
        WalkCase{"ReferenceEndingAtTheBlockEnd",
                 Table({{1, 1, 0, 0, 1, 4, 40}}, 20),
                 {{1000, 1, {{40, 4}}}},
                 false,
                 20},
        WalkCase{"ReferencePastTheBlockEnd",
                 Table({{1, 1, 0, 0, 1, 5, 40}}, 20),
                 {{1000, 1, std::nullopt}},
                 false,
                 20},
        WalkCase{"ReferenceOffsetPastTheBlockEnd",
                 Table({{1, 1, 0, 0, 1, 0, 0xFFFF}}),
                 {{1000, 1, std::nullopt}},
                 false,
                 0}),
    [](const testing::TestParamInfo<WalkCase>& testCase) { return testCase.param.label; });

// The vector sums against a plain loop, at every length and alignment around their steps, with
// bytes that wrap the 32-bit sum quickly and with arbitrary ones.
TEST(ByteSum, EqualsThePlainSumAtEveryLengthAndOffset) {
    std::mt19937 random(7);
    Bytes arbitrary(1000);
    for (auto& b : arbitrary) {
        b = static_cast<unsigned char>(random());
    }
    for (const Bytes& bytes : {Bytes(1000, 0xFF), arbitrary}) {
        for (std::size_t offset = 0; offset < 64; ++offset) {
            for (std::size_t length = 0; offset + length <= 300; ++length) {
                std::uint32_t plain = 0;
                for (std::size_t i = offset; i < offset + length; ++i) {
                    plain += bytes[i];
                }
                ASSERT_EQ(ByteSum(bytes.data() + offset, length), plain)
                    << "offset " << offset << ", length " << length;
            }
        }
    }
    const Bytes big(20'000'000, 0xFF); // 5.1e9: the sum wraps
    EXPECT_EQ(ByteSum(big.data(), big.size()), static_cast<std::uint32_t>(20'000'000ull * 255));
}

// Scanning a buffer in pieces finds the occurrences exactly where feeding it byte by byte does,
// partial matches and occurrences that straddle two pieces included.
TEST(PackageMarkerMatcher, ScanFindsWhatFeedFinds) {
    const std::string marker(kPackageMarker, kPackageMarkerLength);
    const std::string inputs[] = {
        marker + marker,
        "xx" + marker.substr(0, 20) + marker + "yy" + marker,
        marker.substr(0, 1) + marker + marker.substr(0, 63) + "1" + marker,
        std::string(5000, 'a') + marker + std::string(3, '1') + marker + "1",
        std::string(100, '1') + marker.substr(0, 63) + marker.substr(0, 63) + marker,
    };
    for (const std::string& input : inputs) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
        std::vector<std::size_t> expected;
        PackageMarkerMatcher feed;
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (feed.Feed(bytes[i])) {
                expected.push_back(i + 1);
            }
        }
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, input.size()}) {
            std::vector<std::size_t> found;
            PackageMarkerMatcher scan;
            for (std::size_t start = 0; start < input.size(); start += piece) {
                const std::size_t end = std::min(input.size(), start + piece);
                for (std::size_t at = start; at < end;) {
                    const int before = scan.Found();
                    at += scan.Scan(bytes + at, end - at);
                    if (scan.Found() != before) {
                        found.push_back(at);
                    }
                }
            }
            EXPECT_EQ(found, expected) << "pieces of " << piece << " of " << input.size();
            EXPECT_EQ(scan.Found(), feed.Found());
        }
    }
}

// The header as it lies after the marker, little-endian.
TEST(PackageHeaderLoad, ReadsBlockSizeThenTableCheck) {
    const unsigned char bytes[8] = {0x50, 0x00, 0x00, 0x00, 0x9D, 0xF4, 0xFF, 0xFF};
    const PackageHeader header = LoadPackageHeader(bytes);
    EXPECT_EQ(header.blockSize, 80u);
    EXPECT_EQ(header.tableCheck, 0xFFFFF49Du);
}

} // namespace
