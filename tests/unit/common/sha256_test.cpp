// SHA-256 of the trust code: the standard's test messages, fed whole and in pieces that cross
// the 64-byte blocks, and a spent object.
#include "trust/package_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Hex(const Digest& digest) {
    std::string text;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

struct Case {
    const char* name;
    std::string message;
    const char* digest;
};

const Case kCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, StandardMessagesWholeAndInPieces) {
    for (const Case& c : kCases) {
        for (std::size_t piece : {c.message.size() + 1, std::size_t{1}, std::size_t{63},
                                  std::size_t{65}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            trust::Sha256 sha;
            for (std::size_t at = 0; at < c.message.size(); at += piece) {
                sha.Add(c.message.data() + at, std::min(piece, c.message.size() - at));
            }
            bool ok = false;
            EXPECT_EQ(Hex(sha.Finish(&ok)), c.digest);
            EXPECT_TRUE(ok);
        }
    }
}

TEST(Sha256Test, ASpentObjectGivesNoDigest) {
    trust::Sha256 sha;
    sha.Add("abc", 3);
    sha.Finish();
    sha.Add("abc", 3);
    bool ok = true;
    EXPECT_EQ(Hex(sha.Finish(&ok)), std::string(64, '0'));
    EXPECT_FALSE(ok);
}

} // namespace
