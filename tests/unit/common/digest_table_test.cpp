// The digest table's layout over plain bytes: what the parser accepts and refuses (it reads
// nothing outside the bytes it is given), and the key line form of key files.
#include "wire/byte_order.h"
#include "wire/digest_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::vector<DigestRecord> Records(std::size_t n) {
    std::vector<DigestRecord> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        records[i] = {
            static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(i), 2, 50, {}};
        records[i].digest.fill(static_cast<unsigned char>(i + 1));
    }
    return records;
}

Bytes Signed(std::size_t n) {
    const unsigned char id[kKeyIdSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes bytes = EncodeDigestTable(Records(n), id);
    bytes.insert(bytes.end(), kSignatureSize, 0xAB);
    return bytes;
}

TEST(DigestTableTest, ParsesWhatIsEncoded) {
    DigestTable unsignedTable;
    const Bytes plain = EncodeDigestTable(Records(3));
    ASSERT_EQ(plain.size(), kDigestHeaderSize + 3 * kDigestRecordSize);
    ASSERT_EQ(ParseDigestTable(plain, unsignedTable), DigestTableFault::None);
    EXPECT_EQ(unsignedTable.Count(), 3u);
    EXPECT_FALSE(unsignedTable.Signed());
    EXPECT_TRUE(unsignedTable.SignedBytes().empty());
    const DigestRecord r = unsignedTable.Record(2);
    EXPECT_EQ(r.length, 102u);
    EXPECT_EQ(r.order, 2u);
    EXPECT_EQ(r.stage, 2u);
    EXPECT_EQ(r.typeCode, 50u);
    EXPECT_EQ(r.digest[31], 3);

    const Bytes bytes = Signed(2);
    DigestTable table;
    ASSERT_EQ(ParseDigestTable(bytes, table), DigestTableFault::None);
    EXPECT_TRUE(table.Signed());
    // The signature covers everything before it, the key id included.
    EXPECT_EQ(table.SignedBytes().size(), bytes.size() - kSignatureSize);
    EXPECT_EQ(table.KeyId()[7], 8);
    EXPECT_EQ(table.Signature()[0], 0xAB);
}

TEST(DigestTableTest, RefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        DigestTableFault fault;
    } cases[] = {
        {"other magic", [](Bytes& b) { b[0] = 'X'; }, DigestTableFault::Magic},
        {"only the magic", [](Bytes& b) { b.resize(kDigestMagicLength); }, DigestTableFault::Size},
        {"header cut short", [](Bytes& b) { b.resize(kDigestHeaderSize - 1); },
         DigestTableFault::Size},
        {"version 2", [](Bytes& b) { wire::StoreLe32(b.data() + 8, 2); },
         DigestTableFault::Version},
        {"unknown flag", [](Bytes& b) { wire::StoreLe32(b.data() + 16, 3); },
         DigestTableFault::Flags},
        {"no record", [](Bytes& b) { wire::StoreLe32(b.data() + 12, 0); }, DigestTableFault::Size},
        {"one record more than the bytes hold", [](Bytes& b) { wire::StoreLe32(b.data() + 12, 3); },
         DigestTableFault::Size},
        {"a count that wraps when multiplied",
         [](Bytes& b) { wire::StoreLe32(b.data() + 12, 0xFFFFFFFFu); }, DigestTableFault::Size},
        {"signature cut short", [](Bytes& b) { b.pop_back(); }, DigestTableFault::Size},
        {"a byte behind the signature", [](Bytes& b) { b.push_back(0); }, DigestTableFault::Size},
        {"signed flag cleared", [](Bytes& b) { wire::StoreLe32(b.data() + 16, 0); },
         DigestTableFault::Size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = Signed(2);
        c.change(bytes);
        // Exactly the bytes, in a block of their own, so that a read past them is seen.
        auto copy = std::make_unique<unsigned char[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), copy.get());
        DigestTable table;
        EXPECT_EQ(ParseDigestTable(std::span<const unsigned char>(copy.get(), bytes.size()), table),
                  c.fault);
        EXPECT_EQ(table.Count(), 0u); // untouched
    }
}

TEST(DigestTableTest, KeyLines) {
    unsigned char key[kPublicKeySize];
    for (std::size_t i = 0; i < sizeof(key); ++i) {
        key[i] = static_cast<unsigned char>(i * 9);
    }
    const std::string line = FormatKeyLine(kPublicKeyKind, key);
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"as written", line, true},
        {"CRLF", line.substr(0, line.size() - 1) + "\r\n", true},
        {"no line end", line.substr(0, line.size() - 1), true},
        {"upper-case hex", "setup-ed25519-public " + std::string(64, 'F'), true},
        {"secret kind", "setup-ed25519-secret " + line.substr(21), false},
        {"one digit short", line.substr(0, line.size() - 2), false},
        {"one digit more", line.substr(0, line.size() - 1) + "0\n", false},
        {"not hex", "setup-ed25519-public " + std::string(63, '0') + "g", false},
        {"kind alone", "setup-ed25519-public", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[kPublicKeySize] = {};
        EXPECT_EQ(ParseKeyLine(c.text, kPublicKeyKind, out), c.ok);
        if (std::string(c.name) == "as written") {
            EXPECT_EQ(std::memcmp(out, key, sizeof(key)), 0);
        }
    }
}

} // namespace
