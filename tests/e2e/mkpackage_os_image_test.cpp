// The packaging tool's OS images: an [[os_image]] becomes the image entry (driver and disk
// head) and one part entry per MiB of the disk, whose head and parts, concatenated, are a FAT
// disk that fsck.fat accepts and from which mcopy and the volume reader give the image byte
// for byte; list shows the sectors of every part; bad [[os_image]] tables are refused by name.
#include "fat/fat_volume.h"
#include "support/file_bytes.h"
#include "support/instrument_fixture.h"
#include "tools/packfolder/pack_format.h"
#include "wire/container.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

using testing_support::BinDir;
using testing_support::Pattern;
using testing_support::ReadBytes;
using testing_support::RunHost;
using testing_support::WriteBytes;
namespace fs = std::filesystem;

namespace {

// Each test writes its inputs into its own temporary folder, runs mkpackage there as a separate
// process and judges the file it wrote. The Rows helper decodes that file by hand: it skips the
// launcher and the appended marker, reads the block size and the 24-byte entries, then cuts the
// payloads off one after another. Unpack opens the packed folders inside those payloads, so the
// disk can be put together again from its pieces. Rows reads whatever Setup.exe is there, so a
// successful build has to come first.
constexpr std::uint64_t MiB = 1024 * 1024;
const std::string kMarker(kPackageMarker, kPackageMarkerLength);

// Holds a view and no copy: the string behind it has to outlive the source and the reader built on
// it.
class StringSource final : public packfolder::Source {
  public:
    explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        std::memcpy(buffer, bytes_.data() + offset, size);
        return true;
    }

  private:
    std::string_view bytes_;
};

// Takes whatever it is given, so when Extract fails the cause lies in the packed data or the
// reader and not in the sink.
class StringSink final : public packfolder::Sink {
  public:
    bool Write(const void* data, std::size_t size) override {
        bytes.append(static_cast<const char*>(data), size);
        return true;
    }
    std::string bytes;
};

// The files of a packed folder by CE path.
std::map<std::string, std::string> Unpack(std::string_view packed) {
    StringSource source(packed);
    packfolder::Reader reader(source);
    packfolder::Error error;
    std::map<std::string, std::string> files;
    // ASSERT macros need a function that returns void, so the failure is recorded by hand. The
    // caller then gets an empty map and stops at its own check of the number of files.
    if (!reader.Open(error)) {
        ADD_FAILURE() << error.message;
        return files;
    }
    for (std::size_t i = 0; i < reader.Entries().size(); ++i) {
        StringSink sink;
        EXPECT_TRUE(reader.Extract(i, sink, error)) << error.message;
        // A path that occurs twice overwrites its first file, so the callers' size checks count
        // distinct paths.
        files[reader.Entries()[i].path] = sink.bytes;
    }
    return files;
}

struct Row {
    PackageEntry entry;
    std::string payload;
};

// Shows the rebuilt disk to the volume reader as 512-byte sectors. A read of more than 16 sectors
// or one that reaches past the end is refused, so a reader that strays off the disk gets a failure
// instead of bytes. Sectors 3 and 4, for example, are the bytes 1536 to 2559.
class String512 : public fat::SectorSource {
  public:
    explicit String512(const std::string& bytes) : bytes_(bytes) {}
    bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) override {
        // Widened to 64 bits before the multiplication, as a 32-bit product would wrap from sector
        // 8,388,608 on.
        const std::uint64_t at = std::uint64_t{first} * 512;
        if (count > 16 || at + count * 512 > bytes_.size()) {
            return false;
        }
        std::memcpy(out, bytes_.data() + at, count * 512);
        return true;
    }

  private:
    // A reference, so the disk string must stay alive and unchanged while a volume reads from it.
    const std::string& bytes_;
};

class MkpackageOsImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and a random number keep the folders of tests running at the same time
        // apart, so TearDown removes only this test's files.
        std::random_device random;
        dir = fs::temp_directory_path() /
              ("mkpackage-os-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
        fs::create_directories(dir);
        // The image holds the marker once, as a launcher has to. The marker that mkpackage appends
        // is the second one, and Rows finds the package from this string's length.
        launcher = "MZ" + std::string(3000, '\x90') + kMarker + std::string(777, '\0');
        WriteBytes(dir / "bare.exe", launcher);
        WriteBytes(dir / "vfdisk.dll", "the driver");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The program goes in front and --bin at the end. Tests pass false for list and verify, and
    // for the build that has to fail because --bin is not given.
    testing_support::RunResult Mk(std::vector<std::string> args, bool withBin = true) {
        args.insert(args.begin(), (BinDir() / "mkpackage").string());
        if (withBin) {
            args.insert(args.end(), {"--bin", BinDir().string()});
        }
        return RunHost(args);
    }
    // Overwrites the previous manifest and the previous Setup.exe, so a test can build in a loop.
    // With --no-digests no digest entry follows the parts, which is why the tests can work out the
    // exact number of rows.
    testing_support::RunResult Build(const std::string& manifest, bool withBin = true) {
        WriteBytes(dir / "manifest.toml", manifest);
        return Mk({"build", "--launcher", (dir / "bare.exe").string(), "--manifest",
                   (dir / "manifest.toml").string(), "--output", (dir / "Setup.exe").string(),
                   "--no-digests"},
                  withBin);
    }
    // The table stores lengths but no payload positions, so the position is carried along: the
    // first payload starts right after the block and each next one where the last ended. A
    // terminator would come out as one more row, but these manifests ask for none.
    std::vector<Row> Rows() {
        const std::string package = ReadBytes(dir / "Setup.exe");
        const std::size_t at = launcher.size() + kPackageMarkerLength;
        std::uint32_t blockSize = 0;
        std::memcpy(&blockSize, package.data() + at, 4);
        std::vector<Row> rows;
        std::size_t payload = at + blockSize;
        // The block is an 8-byte header and 24 bytes per entry. For a block size of 200 the entry
        // with i = 7 ends exactly at 200 and is read, while i = 8 would need 224 and ends the
        // loop.
        for (std::size_t i = 0; 8 + 24 * (i + 1) <= blockSize; ++i) {
            Row r;
            std::memcpy(&r.entry, package.data() + at + 8 + 24 * i, sizeof r.entry);
            r.payload = package.substr(payload, r.entry.payloadLength);
            payload += r.entry.payloadLength;
            rows.push_back(std::move(r));
        }
        return rows;
    }

    fs::path dir;
    std::string launcher;
};

// The extra keys come after the table's own, so they still belong to it, and the closing newline
// lets a further table be appended. Stage 1 and order 20 are fixed here because the tests look for
// them on the image entry and on its parts.
std::string OsImage(std::uint32_t type, const std::string& image, const std::string& extra = "") {
    return "[[os_image]]\ntype = " + std::to_string(type) + "\nstage = 1\norder = 20\nimage = \"" +
           image + "\"\n" + extra;
}

TEST_F(MkpackageOsImageTest, HeadAndPartsAreTheDiskOfTheImage) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::uint64_t size;
        // An image of 5 MiB fills five parts exactly. One byte more needs another cluster, and
        // that begins a sixth part. 4 MiB + 1000 bytes still gives five, since the smallest FAT16
        // disk already reaches into the fifth.
        std::size_t parts; // the disk after the head, in MiB pieces
    } cases[] = {
        // FAT16 with 1 KiB clusters has at least 4101 clusters: 5 parts, the last of 5 KiB.
        {"tiny", 5, 100, 5},
        {"exactly 1 MiB", 5, MiB, 5},
        {"not a multiple of the cluster", 5, 4 * MiB + 1000, 5},
        {"the disk ending on a part's end", 5, 5 * MiB, 5},
        {"one cluster more", 25, 5 * MiB + 1, 6},
        {"2 KiB clusters", 25, 17 * MiB - 3, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
        WriteBytes(dir / "nk.bin", image);
        // The plain entry in front moves the image to row 1 and its first part to row 2, so the
        // entry numbers shown by list differ from the part numbers.
        auto r = Build("[[entry]]\ntype = 1\nstage = 0\norder = 0\nsize = 10\n" +
                       OsImage(c.type, "nk.bin", "driver = \"vfdisk.dll\"\n"));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<Row> rows = Rows();
        ASSERT_EQ(rows.size(), 2 + c.parts);
        const Row& imageRow = rows[1];
        EXPECT_EQ(imageRow.entry.typeCode, c.type);
        EXPECT_EQ(imageRow.entry.stage, 1u);
        EXPECT_EQ(imageRow.entry.order, 20u);
        auto files = Unpack(imageRow.payload);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files["\\Temp\\SetupKVR\\OsTool\\vfdisk.dll"], "the driver");
        // Starts as the head alone and grows by one part per round below. The number of head
        // sectors has to be taken before the first part is added.
        std::string disk = files["\\Temp\\SetupKVR\\OsTool\\osdisk.bin"];
        ASSERT_EQ(disk.size() % 512, 0u);
        const std::size_t headSectors = disk.size() / 512;
        for (std::size_t k = 0; k < c.parts; ++k) {
            const Row& part = rows[2 + k];
            EXPECT_EQ(part.entry.typeCode, c.type + 1);
            EXPECT_EQ(part.entry.stage, 1u);
            EXPECT_EQ(part.entry.order, 20u);
            auto partFiles = Unpack(part.payload);
            ASSERT_EQ(partFiles.size(), 1u);
            const std::string& bytes = partFiles["\\Temp\\SetupKVR\\nksub.bin"];
            // Only the last part may be short, and it still holds whole sectors. In the tiny case
            // it is 5 KiB, which is 10 sectors.
            if (k + 1 < c.parts) {
                EXPECT_EQ(bytes.size(), MiB) << "part " << k;
            } else {
                EXPECT_GT(bytes.size(), 0u);
                EXPECT_LE(bytes.size(), MiB);
                EXPECT_EQ(bytes.size() % 512, 0u);
            }
            disk += bytes;
        }
        // The image begins at the first sector after the head.
        EXPECT_EQ(disk.compare(headSectors * 512, image.size(), image), 0);
        WriteBytes(dir / "disk.img", disk);
        // With -n fsck.fat only reports and changes nothing, so the same file can be given to
        // mcopy afterwards.
        auto fsck = RunHost({"/usr/sbin/fsck.fat", "-n", (dir / "disk.img").string()});
        EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
        const std::string name = c.type == 5 ? "NK.BIN" : "RESOS.BIN";
        // The words after the script become $0, $1 and $2, so the paths need no quoting of their
        // own. The pipe's exit status is that of cmp, which also fails when mcopy delivers too
        // little.
        auto cmp = RunHost({"/bin/sh", "-c", "/usr/bin/mcopy -n -i \"$0\" ::$1 - | cmp - \"$2\"",
                            (dir / "disk.img").string(), name, (dir / "nk.bin").string()},
                           {"MTOOLS_SKIP_CHECK=1"});
        EXPECT_EQ(cmp.exitCode, 0) << cmp.out << cmp.err;
        String512 source(disk);
        fat::FatVolume volume(source);
        ASSERT_TRUE(volume.Mount(static_cast<std::uint32_t>(disk.size() / 512)));
        fat::FatFile file;
        ASSERT_TRUE(volume.Open(name, file)) << volume.Error();
        // The buffer takes its length from the directory entry, so a wrong file size shows up in
        // the comparison as well as wrong bytes.
        std::string back(file.Size(), '\0');
        std::size_t got = 0;
        ASSERT_TRUE(volume.Read(file, 0, back.data(), back.size(), got));
        EXPECT_TRUE(back == image);

        // list: the head and one line per part with the sectors it covers.
        auto list = Mk({"list", (dir / "Setup.exe").string()}, false);
        ASSERT_EQ(list.exitCode, 0) << list.err;
        std::ostringstream head;
        head << "  head   sectors          0 to " << std::setw(10) << headSectors - 1 << "\n";
        EXPECT_NE(list.out.find(head.str()), std::string::npos) << list.out;
        for (std::size_t k = 0; k < c.parts; ++k) {
            // A full part is 2048 sectors of 512 bytes, and the last one ends where the disk ends.
            // In the tiny case the fifth part starts 8192 sectors after the head and covers 10
            // sectors, so its last sector is first + 9.
            const std::size_t first = headSectors + 2048 * k;
            const std::size_t last = k + 1 < c.parts ? first + 2047 : disk.size() / 512 - 1;
            std::ostringstream line;
            line << "  part " << k + 1 << " (entry " << 2 + k << "): sectors " << std::setw(10)
                 << first << " to " << std::setw(10) << last << "\n";
            EXPECT_NE(list.out.find(line.str()), std::string::npos) << line.str() << list.out;
        }
    }
}

TEST_F(MkpackageOsImageTest, BothImagesAndDigests) {
    WriteBytes(dir / "nk.bin", Pattern(3000, 1));
    WriteBytes(dir / "resos.bin", Pattern(2000, 2));
    WriteBytes(dir / "manifest.toml", OsImage(5, "nk.bin", "driver = \"vfdisk.dll\"\n") +
                                          OsImage(25, "resos.bin", "driver = \"vfdisk.dll\"\n"));
    // Calls Mk directly because Build would add --no-digests.
    auto r = Mk({"build", "--launcher", (dir / "bare.exe").string(), "--manifest",
                 (dir / "manifest.toml").string(), "--output", (dir / "Setup.exe").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Row> rows = Rows();
    // Each image, its five parts; the digest table last, covering them all.
    ASSERT_EQ(rows.size(), 13u);
    // Rows 0 and 6 are the images, 1 to 5 and 7 to 11 their parts, and row 12 the digest table. A
    // part's type is its image's type plus one.
    EXPECT_EQ(rows[0].entry.typeCode, 5u);
    EXPECT_EQ(rows[5].entry.typeCode, 6u);
    EXPECT_EQ(rows[6].entry.typeCode, 25u);
    EXPECT_EQ(rows[11].entry.typeCode, 26u);
    EXPECT_EQ(rows[12].entry.typeCode, 27u);
    auto verify = Mk({"verify", (dir / "Setup.exe").string()}, false);
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    // Twelve entries stand before the digest table, and the launcher's bytes have a digest too,
    // which makes 13.
    EXPECT_NE(verify.out.find("13 digests match"), std::string::npos) << verify.out;
    // The same inputs give the same package.
    const std::string first = ReadBytes(dir / "Setup.exe");
    ASSERT_EQ(Mk({"build", "--launcher", (dir / "bare.exe").string(), "--manifest",
                  (dir / "manifest.toml").string(), "--output", (dir / "Setup.exe").string()})
                  .exitCode,
              0);
    EXPECT_TRUE(ReadBytes(dir / "Setup.exe") == first);
}

TEST_F(MkpackageOsImageTest, BadOsImageTablesAreRefusedByName) {
    WriteBytes(dir / "nk.bin", "image");
    WriteBytes(dir / "empty.bin", "");
    const std::string driver = "driver = \"vfdisk.dll\"\n";
    // The tables are counted from 0, and [[os_image]] and [[entry]] each have their own count. The
    // hand-written part is therefore entry 0 although an image table precedes it.
    struct Case {
        const char* what;
        std::string manifest;
        const char* message;
        // Most cases leave this out and get --bin. The case without it also names no driver, so
        // the driver would have to come from the folder that is not given.
        bool withBin = true;
    } cases[] = {
        {"type 6", OsImage(6, "nk.bin", driver), "os_image 0: \"type\" must be 5"},
        {"missing image", "[[os_image]]\ntype = 5\nstage = 0\norder = 0\n" + driver,
         "os_image 0: missing \"image\""},
        {"missing stage", "[[os_image]]\ntype = 5\norder = 0\nimage = \"nk.bin\"\n",
         "os_image 0: missing \"stage\""},
        {"negative order", "[[os_image]]\ntype = 5\nstage = 0\norder = -1\nimage = \"nk.bin\"\n",
         "os_image 0: \"order\" must be"},
        {"image not a path", "[[os_image]]\ntype = 5\nstage = 0\norder = 0\nimage = 5\n",
         "os_image 0: \"image\" must be a path"},
        {"unknown key", OsImage(5, "nk.bin", "file = \"nk.bin\"\n"),
         "os_image 0: unknown key \"file\""},
        {"image not there", OsImage(5, "none.bin", driver), "os_image 0: "},
        {"empty image", OsImage(5, "empty.bin", driver), "empty.bin is empty"},
        {"driver not there", OsImage(5, "nk.bin", "driver = \"none.dll\"\n"), "none.dll"},
        {"driver from --bin without --bin", OsImage(5, "nk.bin"), "--bin", false},
        {"two OS images", OsImage(5, "nk.bin", driver) + OsImage(5, "nk.bin", driver),
         "os_image 1: a second image of type 5"},
        {"parts given by hand",
         OsImage(25, "nk.bin", driver) + "[[entry]]\ntype = 26\nstage = 0\norder = 0\nsize = 1\n",
         "entry 0: type 26 comes from the [[os_image]] of type 25"},
        {"not tables", "os_image = 5\n", "\"os_image\" must be [[os_image]] tables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Build(c.manifest, c.withBin);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The cases share one folder, so a table accepted by mistake would leave a Setup.exe that
        // the later cases report too.
        EXPECT_FALSE(fs::exists(dir / "Setup.exe"));
    }
}

} // namespace
