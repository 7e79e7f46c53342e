// The packed-folder format: round trips, stored paths that must be refused, and damage of
// every kind (magic, version, truncation, corrupt streams, sizes that do not match).
#include "tools/packfolder/pack_format.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

using packfolder::Fault;
using packfolder::PackItem;

class MemorySource final : public packfolder::Source {
  public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            ADD_FAILURE() << "read outside the source: " << offset << "+" << size;
            return false;
        }
        std::memcpy(buffer, bytes_.data() + offset, size);
        return true;
    }

  private:
    const std::string& bytes_;
};

class StringSink final : public packfolder::Sink {
  public:
    bool Write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
        return true;
    }
    std::string text;
};

std::string Pack(const std::vector<PackItem>& items) {
    std::stringstream out;
    std::string error;
    EXPECT_TRUE(packfolder::WritePackedFolder(out, items, error)) << error;
    return out.str();
}

struct Unpacked {
    packfolder::Error error;
    std::vector<std::pair<std::string, std::string>> files;
};

// Opens the archive and extracts every entry; stops at the first failure.
Unpacked UnpackAll(const std::string& archive) {
    Unpacked result;
    MemorySource source(archive);
    packfolder::Reader reader(source);
    if (!reader.Open(result.error)) {
        EXPECT_TRUE(reader.Entries().empty());
        return result;
    }
    for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
        StringSink sink;
        if (!reader.Extract(i, sink, result.error)) {
            return result;
        }
        result.files.emplace_back(reader.Entries()[i].path, sink.text);
    }
    return result;
}

// Bytes that compress like real payloads: runs of text, zeros and noise.
std::string Mixed(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    const char* words[] = {"setup ", "image ", "driver ", "status\r\n", "ROMDisk "};
    while (out.size() < size) {
        switch (random() % 3) {
        case 0:
            for (int i = 0; i < 200; ++i) {
                out += words[random() % 5];
            }
            break;
        case 1:
            out.append(random() % 5000, '\0');
            break;
        default:
            for (int i = 0; i < 3000; ++i) {
                out.push_back(static_cast<char>(random()));
            }
        }
    }
    out.resize(size);
    return out;
}

void Put64(std::string& archive, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        archive[at + i] = static_cast<char>(value >> (8 * i));
    }
}

void Put32(std::string& archive, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        archive[at + i] = static_cast<char>(value >> (8 * i));
    }
}

std::uint32_t Get32(const std::string& archive, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(archive[at + i]);
    }
    return v;
}

// The index of a valid archive, to find the fields to damage.
std::vector<packfolder::Entry> IndexOf(const std::string& archive) {
    MemorySource source(archive);
    packfolder::Reader reader(source);
    packfolder::Error error;
    EXPECT_TRUE(reader.Open(error)) << error.message;
    return reader.Entries();
}

// A small archive of two entries, one compressible and one not.
std::string SmallArchive() {
    return Pack({{"\\ROMDisk2\\Temp\\a.txt", {}, Mixed(3000, 1)},
                 {"\\Temp\\b.bin", {}, std::string("\x01\x02\x03\xff\xfe", 5)}});
}

TEST(PackFormat, RoundTripKeepsPathsAndContents) {
    const std::vector<PackItem> items = {
        {"\\ROMDisk2\\Temp\\SetupKVR\\App\\SetupMain.exe", {}, Mixed(2'600'000, 7)},
        {"\\Temp\\SetupKVR\\empty.bin", {}, std::string()},
        {"\\Temp\\SetupKVR\\chunk.bin", {}, Mixed(packfolder::kChunkSize, 8)},
        {"\\Storage Card\\Daten\\Gr\xC3\xB6\xC3\x9F"
         "e \xE2\x82\xAC.txt",
         {},
         "x"},
    };
    const std::string archive = Pack(items);
    ASSERT_EQ(archive.compare(0, 8, std::string("PKFD\x01\0\0\0", 8)), 0);

    Unpacked u = UnpackAll(archive);
    ASSERT_EQ(u.error.fault, Fault::None) << u.error.message;
    ASSERT_EQ(u.files.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(u.files[i].first, items[i].cePath);
        EXPECT_TRUE(u.files[i].second == *items[i].data) << items[i].cePath;
    }
    auto index = IndexOf(archive);
    EXPECT_EQ(index[3].cePath, u"\\Storage Card\\Daten\\Gr\u00f6\u00dfe \u20ac.txt");
    EXPECT_EQ(index[0].size, 2'600'000u);
}

TEST(PackFormat, PackedFolderFromAHostFolder) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("pack-format-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "ROMDisk2/Temp/SetupKVR");
    fs::create_directories(root / "Windows");
    fs::create_directories(root / "Empty");
    std::ofstream(root / "ROMDisk2/Temp/SetupKVR/ChkKvrProd.exe") << "check";
    std::ofstream(root / "Windows/a.dll") << "dll";

    std::vector<PackItem> items;
    std::string error;
    ASSERT_TRUE(packfolder::CollectFolder(root, items, error)) << error;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].cePath, "\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe");
    EXPECT_EQ(items[1].cePath, "\\Windows\\a.dll");

    fs::path file = root.string() + ".pdz";
    ASSERT_TRUE(packfolder::WritePackedFolderFile(file, items, error)) << error;
    std::ifstream in(file, std::ios::binary);
    std::string archive((std::istreambuf_iterator<char>(in)), {});
    Unpacked u = UnpackAll(archive);
    ASSERT_EQ(u.error.fault, Fault::None) << u.error.message;
    EXPECT_EQ(u.files[0].second, "check");
    EXPECT_EQ(u.files[1].second, "dll");

    // A link is neither packed nor followed.
    fs::create_symlink("/etc/passwd", root / "Windows/passwd");
    items.clear();
    EXPECT_FALSE(packfolder::CollectFolder(root, items, error));
    EXPECT_NE(error.find("passwd"), std::string::npos) << error;
    fs::remove_all(root);
    fs::remove(file);
}

struct PathCase {
    std::string path;
    const char* reason; // null: accepted
};

const PathCase kPathCases[] = {
    {"\\x", nullptr},
    {"\\ROMDisk2\\Temp\\SetupKVR\\ChkKvrProd.exe", nullptr},
    {"\\Storage Card\\x.cab", nullptr},
    {"\\Temp\\.instrument\\x", nullptr}, // only the root's state folder is the instrument's
    {"\\.instrumental", nullptr},
    {"\\" + std::string(258, 'a'), nullptr},
    {"\\" + std::string(259, 'a'), "longer than 259"},
    {"", "empty"},
    {"\\", "empty component"},
    {"\\\\x", "empty component"},
    {"\\a\\\\b", "empty component"},
    {"\\a\\", "empty component"},
    {"\\..\\x", "leaves the root"},
    {"\\a\\..\\..\\x", "leaves the root"},
    {"\\a\\..", "leaves the root"},
    {"\\.\\x", "\".\" component"},
    {"a\\b", "does not begin at the root"},
    {"/etc/passwd", "does not begin at the root"},
    {"C:\\Windows\\x", "does not begin at the root"},
    {"\\GIO1:", "names a device"},
    {"\\Temp\\COM1:", "names a device"},
    {"\\a\\b:c", "names a device"},
    {"\\.instrument\\instrument.toml", "instrument's own state"},
    {"\\.INSTRUMENT\\registry", "instrument's own state"},
    {"\\.Instrument", "instrument's own state"},
    {"\\.instrument.\\journal.jsonl", "instrument's own state"},
    {"\\.in\xC5\xBFtrument\\x", "instrument's own state"}, // long s folds to s
    {"\\a/b", "cannot hold"},
    {"\\a*b", "cannot hold"},
    {std::string("\\a\x01", 3), "cannot hold"},
    {"\\\xC3(", "UTF-8"},
    {"\\\xC0\xAF", "UTF-8"},     // overlong "/"
    {"\\\xED\xA0\x80", "UTF-8"}, // surrogate
};

// An archive of empty files with the given paths, written by hand: the writer refuses bad ones.
std::string RawArchive(const std::vector<std::string>& paths) {
    std::string archive("PKFD\x01\0\0\0", 8);
    archive.append(4, '\0');
    Put32(archive, 8, static_cast<std::uint32_t>(paths.size()));
    for (const auto& path : paths) {
        archive.push_back(static_cast<char>(path.size() & 0xFF));
        archive.push_back(static_cast<char>(path.size() >> 8));
        archive += path;
        archive.append(16, '\0'); // size 0, stream length 0
    }
    return archive;
}

TEST(PackFormat, StoredPathsAreCheckedBeforeAnythingIsExtracted) {
    for (const auto& c : kPathCases) {
        SCOPED_TRACE(packfolder::Printable(c.path));
        std::string reason;
        EXPECT_EQ(packfolder::CheckCePath(c.path, nullptr, &reason), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            // Refused in an archive with a good entry before it: the index is refused whole.
            Unpacked u = UnpackAll(RawArchive({"\\Temp\\first.txt", c.path}));
            EXPECT_EQ(u.error.fault, Fault::BadPath) << u.error.message;
            EXPECT_NE(u.error.message.find("entry 1"), std::string::npos) << u.error.message;
            // The writer refuses to make such an archive.
            std::stringstream out;
            EXPECT_FALSE(packfolder::WritePackedFolder(out, {{c.path, {}, "x"}}, reason));
        } else {
            Unpacked u = UnpackAll(RawArchive({"\\Temp\\first.txt", c.path}));
            EXPECT_EQ(u.error.fault, Fault::None) << u.error.message;
        }
    }
}

TEST(PackFormat, PathsTwiceOrFileAndFolderAtOnceAreRefused) {
    struct Case {
        std::vector<std::string> paths;
        const char* reason;
    } cases[] = {
        {{"\\Temp\\A\\x.exe", "\\temp\\a\\X.EXE"}, "stored twice"},
        {{"\\Temp\\a", "\\TEMP\\A\\b"}, "also stored as a file"},
        {{"\\Temp\\A\\b\\c", "\\temp\\a"}, "also stored as a file"},
        {{"\\\xC3\x84.txt", "\\\xC3\xA4.TXT"}, "stored twice"},
        // Beyond Latin-1 as the instrument folds names: Greek omega, Cyrillic de.
        {{"\\ROMDisk\\\xCE\xA9", "\\ROMDisk\\\xCF\x89"}, "stored twice"},
        {{"\\ROMDisk\\\xD0\x94", "\\ROMDisk\\\xD0\xB4\\x"}, "also stored as a file"},
        {{"\\ROMDisk\\\xCE\xA9", "\\ROMDisk\\\xCE\xA9x", "\\ROMDisk\\\xCF\x80"}, nullptr},
        {{"\\Temp\\a", "\\Temp\\ab", "\\Temp\\a.b"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paths[0] + " " + c.paths[1]);
        std::string reason;
        EXPECT_EQ(packfolder::CheckCePaths(c.paths, &reason), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
        std::vector<PackItem> items;
        for (const auto& p : c.paths) {
            items.push_back({p, {}, "x"});
        }
        std::stringstream out;
        EXPECT_EQ(packfolder::WritePackedFolder(out, items, reason), c.reason == nullptr);
        // An archive that has them anyway is refused when it is opened.
        EXPECT_EQ(UnpackAll(RawArchive(c.paths)).error.fault,
                  c.reason == nullptr ? Fault::None : Fault::BadPath);
    }
}

// A CE path in a folder of `units` UTF-16 units, made of `unit` (one character as UTF-8).
std::string PathInFolder(std::size_t units, const std::string& unit, std::size_t unitWidth,
                         const std::string& name) {
    std::string folder = "\\Temp\\";
    std::size_t have = folder.size();
    while (have + unitWidth <= units) {
        folder += unit;
        have += unitWidth;
    }
    return folder + std::string(units - have, 'f') + "\\" + name;
}

TEST(PackFormat, WriterRefusesEveryPathTheUnpackerCannotPlace) {
    // The unpacker writes a temporary name of up to 26 characters beside each target: the
    // folder plus "\\" plus that name must fit 259 characters, counted in UTF-16 units.
    struct Case {
        const char* name;
        std::string path;
        bool packable;
    } cases[] = {
        {"folder + 27 = 259", PathInFolder(232, "d", 1, "x.exe"), true},
        {"folder + 27 = 260", PathInFolder(233, "d", 1, "x.exe"), false},
        {"folder + 27 = 259, path of 259", PathInFolder(232, "d", 1, std::string(26, 'n')), true},
        {"two-byte characters, folder + 27 = 259", PathInFolder(232, "\xC3\xA9", 1, "x"), true},
        {"two-byte characters, folder + 27 = 260", PathInFolder(233, "\xC3\xA9", 1, "x"), false},
        {"surrogate pairs, folder + 27 = 260", PathInFolder(233, "\xF0\x9F\x98\x80", 2, "x"),
         false},
        {"file of 258 characters at the root", "\\" + std::string(258, 'r'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string wide;
        ASSERT_TRUE(packfolder::CheckCePath(c.path, &wide, nullptr));
        EXPECT_EQ(packfolder::LeavesRoomToUnpack(wide), c.packable);
        std::string reason;
        EXPECT_EQ(packfolder::CheckPackablePaths({"\\Temp\\first.txt", c.path}, &reason),
                  c.packable);
        std::stringstream out;
        std::string error;
        EXPECT_EQ(packfolder::WritePackedFolder(out, {{c.path, {}, "x"}}, error), c.packable);
        if (!c.packable) {
            EXPECT_NE(reason.find("entry 1: path \"" + packfolder::Printable(c.path) + "\""),
                      std::string::npos)
                << reason;
            EXPECT_NE(error.find("too long for unpacking"), std::string::npos) << error;
        }
        // The reader still opens such an archive: the unpacker refuses it when it places it.
        EXPECT_EQ(UnpackAll(RawArchive({c.path})).error.fault, Fault::None);
    }
}

TEST(PackFormat, BadMagicAndVersionAreRefused) {
    const std::string good = SmallArchive();
    struct Case {
        std::size_t at;
        std::string bytes;
        Fault fault;
    } cases[] = {
        {0, "PKFE", Fault::BadMagic},
        {0, "pkfd", Fault::BadMagic},
        {0, "MZ\x90\0", Fault::BadMagic},
        {4, std::string("\0\0\0\0", 4), Fault::BadVersion},
        {4, std::string("\x02\0\0\0", 4), Fault::BadVersion},
        {4, std::string("\0\0\0\x01", 4), Fault::BadVersion},
    };
    for (const auto& c : cases) {
        std::string archive = good;
        archive.replace(c.at, c.bytes.size(), c.bytes);
        Unpacked u = UnpackAll(archive);
        EXPECT_EQ(u.error.fault, c.fault) << c.at << ": " << u.error.message;
    }
    EXPECT_EQ(UnpackAll("not a packed folder at all").error.fault, Fault::BadMagic);
}

TEST(PackFormat, TruncationAtEveryByteIsFoundWhenOpening) {
    const std::string archive = SmallArchive();
    ASSERT_EQ(UnpackAll(archive).error.fault, Fault::None);
    for (std::size_t n = 0; n < archive.size(); ++n) {
        Unpacked u = UnpackAll(archive.substr(0, n));
        EXPECT_EQ(u.error.fault, Fault::Truncated) << "cut at " << n << ": " << u.error.message;
    }
}

TEST(PackFormat, EntryCountAndTrailingBytesMustMatchTheFile) {
    const std::string good = SmallArchive();
    std::string more = good;
    Put32(more, 8, 3);
    EXPECT_EQ(UnpackAll(more).error.fault, Fault::Truncated);
    std::string fewer = good;
    Put32(fewer, 8, 1);
    EXPECT_EQ(UnpackAll(fewer).error.fault, Fault::TrailingData);
    EXPECT_EQ(UnpackAll(good + '\0').error.fault, Fault::TrailingData);
    std::string huge = good;
    Put32(huge, 8, 0xFFFFFFFFu);
    EXPECT_EQ(UnpackAll(huge).error.fault, Fault::Truncated);
}

TEST(PackFormat, EveryDamagedStreamByteIsFound) {
    const std::string good = SmallArchive();
    for (const auto& entry : IndexOf(good)) {
        // Chunk header and zlib stream alike: nothing gives the stored contents silently.
        for (std::uint64_t i = 0; i < entry.streamLength; ++i) {
            std::string archive = good;
            archive[entry.streamOffset + i] ^= 0x5A;
            Unpacked u = UnpackAll(archive);
            EXPECT_TRUE(u.error.fault == Fault::CorruptStream ||
                        u.error.fault == Fault::SizeMismatch)
                << entry.path << " byte " << i << ": " << u.error.message;
        }
    }
}

TEST(PackFormat, SizesThatDoNotMatchTheStreamAreFound) {
    const std::string good = Pack({{"\\Temp\\big.bin", {}, Mixed(2'500'000, 3)}});
    const auto entry = IndexOf(good)[0];
    const std::size_t sizeAt = entry.streamOffset - 16;
    const std::size_t lengthAt = entry.streamOffset - 8;
    struct Case {
        const char* name;
        std::size_t at;
        int width;
        std::uint64_t value;
        Fault fault;
    } cases[] = {
        {"size + 1", sizeAt, 8, entry.size + 1, Fault::SizeMismatch},
        {"size - 1", sizeAt, 8, entry.size - 1, Fault::SizeMismatch},
        {"size 0", sizeAt, 8, 0, Fault::SizeMismatch},
        {"size beyond what the stream can hold", sizeAt, 8, std::uint64_t{1} << 40,
         Fault::SizeMismatch},
        {"stream length past the end", lengthAt, 8, entry.streamLength + 1, Fault::Truncated},
        {"first chunk's raw length + 1", entry.streamOffset, 4, Get32(good, entry.streamOffset) + 1,
         Fault::SizeMismatch},
        {"first chunk's raw length - 1", entry.streamOffset, 4, Get32(good, entry.streamOffset) - 1,
         Fault::SizeMismatch},
        {"first chunk's raw length 0", entry.streamOffset, 4, 0, Fault::SizeMismatch},
        {"first chunk's packed length past the stream", entry.streamOffset + 4, 4, 0x7FFFFFFF,
         Fault::CorruptStream},
    };
    for (const auto& c : cases) {
        std::string archive = good;
        if (c.width == 8) {
            Put64(archive, c.at, c.value);
        } else {
            Put32(archive, c.at, static_cast<std::uint32_t>(c.value));
        }
        Unpacked u = UnpackAll(archive);
        EXPECT_EQ(u.error.fault, c.fault) << c.name << ": " << u.error.message;
    }
}

TEST(PackFormat, AFailingSinkStopsTheExtraction) {
    class FullDisk final : public packfolder::Sink {
      public:
        bool Write(const void*, std::size_t) override { return false; }
    } sink;
    const std::string archive = SmallArchive();
    MemorySource source(archive);
    packfolder::Reader reader(source);
    packfolder::Error error;
    ASSERT_TRUE(reader.Open(error));
    EXPECT_FALSE(reader.Extract(0, sink, error));
    EXPECT_EQ(error.fault, Fault::Sink);
}

} // namespace
