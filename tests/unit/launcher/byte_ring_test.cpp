// The ring buffer with its peek cursor, and lines taken out of it and out of a stream that
// delivers its bytes in pieces.
#include "channels/byte_stream.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

void Put(ByteRing& ring, const std::string& text) {
    std::vector<BYTE> bytes = Bytes(text);
    ASSERT_EQ(ring.WriteAll(bytes.data(), static_cast<WORD>(bytes.size())), 0);
}

// A stream that hands out its bytes at most `piece` at a time.
class PieceStream : public ByteStream {
  public:
    PieceStream(std::string bytes, WORD piece) : bytes_(std::move(bytes)), piece_(piece) {}
    WORD Read(BYTE* destination, WORD n) override {
        ReadCount(destination, n);
        return n;
    }
    int ReadCount(BYTE* destination, WORD& n) override {
        const WORD asked = n;
        n = static_cast<WORD>(std::min<std::size_t>({asked, piece_, bytes_.size() - at_}));
        std::copy(bytes_.begin() + static_cast<long>(at_),
                  bytes_.begin() + static_cast<long>(at_ + n), destination);
        at_ += n;
        ++reads;
        return n < asked ? 1 : 0;
    }
    WORD Available() override { return static_cast<WORD>(bytes_.size() - at_); }
    int reads = 0;

  private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

TEST(ByteRing, NewRingIsEmptyWith4999BytesOfRoom) {
    ByteRing ring;
    EXPECT_TRUE(ring.IsReady());
    EXPECT_EQ(ring.Available(), 0);
    EXPECT_EQ(ring.PeekAvailable(), 0);
    EXPECT_EQ(ring.FreeSpace(), 4999);
}

TEST(ByteRing, WriteAllTakesEverythingOrNothing) {
    std::vector<BYTE> bytes(5000, 'x');
    ByteRing ring;
    EXPECT_EQ(ring.WriteAll(bytes.data(), 5000), 1);
    EXPECT_EQ(ring.Available(), 0);
    EXPECT_EQ(ring.WriteAll(bytes.data(), 4999), 0);
    EXPECT_EQ(ring.Available(), 4999);
    EXPECT_EQ(ring.FreeSpace(), 0);
    WORD n = 1;
    EXPECT_EQ(ring.WriteCount(bytes.data(), n), 1);
    EXPECT_EQ(n, 0);
}

TEST(ByteRing, PositionsWrapAndBytesComeBackInOrder) {
    ByteRing ring;
    for (int round = 0; round < 2; ++round) {
        std::vector<BYTE> in(3000);
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<BYTE>(i * 7 + round);
        }
        ASSERT_EQ(ring.WriteAll(in.data(), 3000), 0);
        std::vector<BYTE> out(3100);
        WORD n = 3100;
        EXPECT_EQ(ring.ReadCount(out.data(), n), 1); // fewer than asked
        ASSERT_EQ(n, 3000);
        out.resize(3000);
        EXPECT_EQ(out, in);
        EXPECT_EQ(ring.Available(), 0);
    }
}

TEST(ByteRing, PeekCommitAndRollback) {
    ByteRing ring;
    Put(ring, "abcdef");
    BYTE buffer[8] = {};
    EXPECT_EQ(ring.Peek(buffer, 3), 3);
    EXPECT_EQ(ring.PeekAvailable(), 3);
    EXPECT_EQ(ring.Available(), 6);
    ring.Rollback();
    EXPECT_EQ(ring.PeekAvailable(), 6);
    ring.Peek(buffer, 3);
    ring.CommitBeforeLast(); // a and b consumed, c stays
    EXPECT_EQ(ring.Available(), 4);
    ring.Rollback();
    ring.Peek(buffer, 2); // c and d
    ring.Commit();
    EXPECT_EQ(ring.Read(buffer, 8), 2);
    EXPECT_EQ(std::string(buffer, buffer + 2), "ef");
    Put(ring, "xy");
    ring.Clear();
    EXPECT_EQ(ring.Available(), 0);
    // Reading resets the peek position to the read position.
    Put(ring, "123");
    ring.Peek(buffer, 3);
    ring.Read(buffer, 1);
    EXPECT_EQ(ring.PeekAvailable(), 2);
}

TEST(ByteRing, ReleasedRingIsNotReadyAndRefusesBytes) {
    ByteRing ring;
    Put(ring, "abc");
    ring.Release();
    EXPECT_FALSE(ring.IsReady());
    EXPECT_EQ(ring.Available(), 0);
    EXPECT_EQ(ring.FreeSpace(), 0);
    BYTE b = 'x';
    EXPECT_EQ(ring.WriteAll(&b, 1), 1);
    EXPECT_EQ(ring.Read(&b, 1), 0);
}

struct LineCase {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines; // the lines TakeLine gives, in order, before it fails
    WORD left;                      // bytes still in the ring afterwards
};

TEST(TakeLine, LinesEndAtCrLfOrZeroAndEmptyLinesAreSkipped) {
    const LineCase cases[] = {
        {"CR LF between lines", std::string("AB\r\nCD"), {"AB"}, 2},
        {"zero byte first", std::string("\0rest", 5), {""}, 4},
        {"CR first is skipped", "\rXY\n", {"XY"}, 0},
        {"empty lines between", "a\n\n\r\nb\r", {"a", "b"}, 0},
        {"no line end", "partial", {}, 7},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        ByteRing ring;
        Put(ring, c.bytes);
        std::vector<std::string> lines;
        char line[128];
        while (TakeLine(line, sizeof line, ring)) {
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(ring.Available(), c.left);
    }
}

TEST(TakeLine, AbCrLfCdGivesAbThenLeavesCd) {
    ByteRing ring;
    Put(ring, "AB\r\nCD");
    char line[128];
    ASSERT_TRUE(TakeLine(line, sizeof line, ring));
    EXPECT_EQ(std::string(line), "AB");
    EXPECT_EQ(ring.Available(), 3); // LF, C, D
    EXPECT_FALSE(TakeLine(line, sizeof line, ring));
    EXPECT_EQ(ring.Available(), 2);
    BYTE rest[2];
    ring.Read(rest, 2);
    EXPECT_EQ(std::string(rest, rest + 2), "CD");
}

TEST(TakeLine, LongLineIsCutAndItsRestBeginsTheNextOneAlsoAcrossTheWrap) {
    for (WORD offset : {WORD{0}, WORD{4999 - 127}, WORD{4999 - 60}}) {
        SCOPED_TRACE(offset);
        ByteRing ring;
        // Move the positions so that the peek position wraps inside the line.
        std::vector<BYTE> filler(offset, '-');
        if (offset > 0) {
            ring.WriteAll(filler.data(), offset);
            ring.Read(filler.data(), offset);
        }
        std::string bytes;
        for (int i = 0; i < 200; ++i) {
            bytes += static_cast<char>('A' + i % 26);
        }
        Put(ring, bytes + "\n");
        char line[128];
        ASSERT_TRUE(TakeLine(line, sizeof line, ring));
        EXPECT_EQ(std::string(line), bytes.substr(0, 127));
        ASSERT_TRUE(TakeLine(line, sizeof line, ring));
        EXPECT_EQ(std::string(line), bytes.substr(127));
    }
}

TEST(TakeLine, DestinationWithoutPlacesTakesNothing) {
    ByteRing ring;
    Put(ring, "a\n");
    char none[1] = {'x'};
    EXPECT_FALSE(TakeLine(none, 0, ring));
    EXPECT_EQ(none[0], 'x');
    EXPECT_EQ(ring.Available(), 2);
}

TEST(ReadLine, GathersPiecesUntilALineIsWhole) {
    ByteRing ring;
    PieceStream stream("hello \x01world\r\nnext", 3);
    char line[128];
    ASSERT_TRUE(ReadLine(line, sizeof line, ring, stream));
    EXPECT_EQ(std::string(line), "hello \x01world");
    // "next" has no end yet: the stream runs dry and the bytes wait in the ring.
    EXPECT_FALSE(ReadLine(line, sizeof line, ring, stream));
    EXPECT_EQ(ring.Available(), 4); // the LF went as an empty line
}

TEST(ReadLine, NothingAvailableReturnsAtOnce) {
    ByteRing ring;
    Put(ring, "no end");
    PieceStream stream("", 10);
    char line[128];
    EXPECT_FALSE(ReadLine(line, sizeof line, ring, stream));
    EXPECT_EQ(stream.reads, 0);
}

TEST(ReadLine, FullRingDropsItsOldestBytesToMakeRoom) {
    ByteRing ring;
    // A ring full of bytes without a line end, cut into lines of 127 by the destination size:
    // with a 5000-byte destination no line can be cut, so the ring must make room.
    std::vector<BYTE> full(4999, 'f');
    ASSERT_EQ(ring.WriteAll(full.data(), 4999), 0);
    PieceStream stream("\n", 1);
    std::vector<char> line(5000);
    ASSERT_TRUE(ReadLine(line.data(), 5000, ring, stream));
    EXPECT_EQ(std::string(line.data()).size(), 4998u); // the oldest byte gave way to the LF
    EXPECT_EQ(ring.Available(), 0);
}

TEST(FillBytes, SetsCountBytes) {
    BYTE buffer[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(FillBytes(buffer, 7, 4), buffer);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 6), (std::vector<BYTE>{7, 7, 7, 7, 1, 1}));
}

TEST(LinkBase, NotificationIsNotSupported) {
    LinkBase link;
    EXPECT_EQ(link.SetNotification(nullptr, 0), 1);
    link.ClearNotification();
}

} // namespace
