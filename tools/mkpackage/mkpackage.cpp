// Builds, lists and verifies update files: the bare launcher executable with its package
// (marker, header, table, payloads) appended.
//
//   mkpackage build --launcher BARE --manifest MANIFEST --output FILE [--bin DIR]
//   mkpackage list FILE
//   mkpackage verify FILE
//
// The manifest (TOML) has one [[entry]] table per package entry, in table (= payload) order:
//   type, stage, order   the entry's type code, stage and order (unsigned 32-bit)
//   and one payload:
//   file = "PATH"        the file taken as it is; "@NAME" is the built program DIR/NAME of --bin
//   folder = "PATH"      a packed folder of everything below PATH, which stands for the
//                        instrument's root (PATH/ROMDisk2/x.exe goes to "\ROMDisk2\x.exe")
//   files = { 'CEPATH' = "PATH", ... }
//                        packed folder entries given one by one (alone or besides folder)
//   size = N             N filler bytes from a fixed pseudo-random sequence of the entry
//                        number, for packages of a given layout
// Top level: terminator = true ends the table with an all-zero entry. Paths are relative to
// the manifest's folder.
#include "tools/packfolder/pack_format.h"
#include "wire/container.h"
#include "wire/type_codes.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The reader positions the file by a signed 32-bit distance from its start.
constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 31;
// Buffer size for copying and checking payloads, 1048576 bytes, so the memory needed does not grow
// with the payload.
constexpr std::size_t kCopyChunk = 1 << 20;

// Carries a message up to main, which prints it and returns 1. It is not derived from
// std::exception, so main needs a handler of its own for it.
struct Failure {
    std::string message;
};

[[noreturn]] void Throw(std::string message) {
    throw Failure{std::move(message)};
}

// ---- Files ----

class Fd {
  public:
    // Takes ownership of fd. -1 stands for none, and 0 is a valid descriptor, hence the tests for
    // >= 0.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held so far before taking the new one, so the held one must not be
    // passed in again.
    void Reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// The caller owns the returned descriptor and has to put it into an Fd. size is written only on
// success.
int OpenRead(const fs::path& path, std::uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // errno is saved because close may overwrite it before the message is made.
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        Throw(path.string() + ": " + std::strerror(err));
    }
    // A directory can be opened read-only without an error, and st_size is a byte length to rely
    // on only for a regular file.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        Throw(path.string() + ": not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// Reads up to size bytes at offset; fewer only at the end of the file.
std::size_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread takes the offset as an argument and leaves the file position alone, so reads at
        // different places do not disturb each other.
        ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        // A signal that came before any byte was read is no failure: the same read is issued
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Throw(std::string("read failed: ") + std::strerror(errno));
        }
        // 0 is the end of the file, and the short count tells the caller: asking for 8 bytes where
        // 5 are left returns 5.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void WriteAll(int fd, const void* data, std::size_t size, const std::string& name) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from what was taken. A size
        // of 0 writes nothing.
        ssize_t n = ::write(fd, in, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Throw(name + ": " + std::strerror(errno));
        }
        in += n;
        size -= static_cast<std::size_t>(n);
    }
}

// A file that is removed again unless it is kept.
class TempFile {
  public:
    // The name is the target's with a suffix, so the file lies in the same folder and can later be
    // renamed over the target without crossing file systems.
    explicit TempFile(const fs::path& beside) {
        std::string pattern = beside.string() + ".XXXXXX";
        // mkostemp needs a writable string ending in six X and puts the name it chose there.
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            Throw(beside.string() + ": cannot create a file beside it: " + std::strerror(errno));
        }
        fd_ = fd;
        path_ = pattern;
    }
    // Runs also when a Failure passes through, so a build that stops halfway leaves no temporary
    // file behind. After a rename path_ is empty and nothing is unlinked.
    ~TempFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Has to come before RenameTo: fsync puts the data on the disk before the output's name points
    // to it. close can report a late write error, so its result counts too. Afterwards fd() gives
    // -1.
    void Close() {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            Throw(path_ + ": " + std::strerror(errno));
        }
        fd_ = -1;
    }
    // rename replaces an existing target in one step, so others see either the old file or the new
    // one, not a mixture.
    void RenameTo(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            Throw(target.string() + ": " + std::strerror(errno));
        }
        path_.clear();
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// ---- Marker ----

// The reader's marker search: a matched count that restarts, judging only the failing byte,
// and a count of complete occurrences.
class MarkerMatcher {
  public:
    // True when byte completes an occurrence.
    bool Feed(unsigned char byte) {
        if (byte == static_cast<unsigned char>(kPackageMarker[matched_])) {
            if (++matched_ == kPackageMarkerLength) {
                // Starting again from 0 means that counted occurrences do not overlap.
                matched_ = 0;
                ++found_;
                return true;
            }
            return false;
        }
        // Bytes before this one are not looked at again. With a marker "AAB" the input "AAAB"
        // would be missed: the third A sets the count back to 1, and B then does not match the
        // second A. CheckLauncher runs this matcher because it can differ from a plain search.
        matched_ = byte == static_cast<unsigned char>(kPackageMarker[0]) ? 1 : 0;
        return false;
    }
    int found() const { return found_; }

  private:
    // Stays below kPackageMarkerLength, so it is a valid index into the marker.
    std::size_t matched_ = 0;
    int found_ = 0;
};

// Offset just after the second occurrence of the marker as the reader finds it.
std::optional<std::uint64_t> FindPackage(int fd) {
    // The matcher keeps its state across refills of the buffer, so a marker split between two
    // blocks of 65536 bytes is still found.
    MarkerMatcher matcher;
    std::vector<unsigned char> buffer(1 << 16);
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t n = ReadAt(fd, offset, buffer.data(), buffer.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (matcher.Feed(buffer[i]) && matcher.found() == 2) {
                // i is the index of the marker's last byte, so the package begins one further: a
                // marker ending at file offset 99 gives 100.
                return offset + i + 1;
            }
        }
        // ReadAt gives a short count only at the end of the file. A length that is a multiple of
        // the buffer size takes one more read, which returns 0.
        if (n < buffer.size()) {
            return std::nullopt;
        }
        offset += n;
    }
}

// A plain search that goes on one byte after each hit, so overlapping occurrences count as well,
// unlike in MarkerMatcher.
std::size_t CountOccurrences(const std::vector<unsigned char>& data) {
    std::size_t count = 0;
    auto it = data.begin();
    while ((it = std::search(it, data.end(), kPackageMarker,
                             kPackageMarker + kPackageMarkerLength)) != data.end()) {
        ++count;
        ++it;
    }
    return count;
}

// ---- Reading a package ----

struct Row {
    PackageEntry entry{};
    std::uint64_t offset = 0; // file offset of the payload
};

// What ReadPackage found, filled in stages. header has meaning only with headerComplete, and the
// fields from table on only with tableComplete, so users test the flags first, as List and
// FirstFault do.
struct Package {
    std::uint64_t fileSize = 0;
    std::uint64_t packageAt = 0; // just after the marker
    bool headerComplete = false;
    PackageHeader header{};
    bool tableComplete = false;
    std::vector<unsigned char> table;
    std::uint32_t computedCheck = 0;
    std::vector<Row> rows;
    bool terminated = false;        // ended by an all-zero entry
    std::size_t bytesAfterRows = 0; // table bytes after the last entry read
};

// Builds the value from the lowest byte up, independent of the host's byte order and alignment:
// the bytes 08 01 00 00 give 0x108 = 264. The casts keep the shift by 24 out of signed int.
std::uint32_t Load32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads what the reader reads; false (with a message) when there is no marker.
bool ReadPackage(int fd, std::uint64_t fileSize, Package& p, std::string& message) {
    p.fileSize = fileSize;
    auto at = FindPackage(fd);
    if (!at) {
        message = "no package: the marker does not occur a second time";
        return false;
    }
    p.packageAt = *at;
    unsigned char head[kPackageHeaderSize];
    p.headerComplete = ReadAt(fd, p.packageAt, head, sizeof(head)) == sizeof(head);
    // A damaged header or table still returns true with its flag left false, as false means only
    // that no marker was found. List can then show what is there and FirstFault can name the
    // fault.
    if (!p.headerComplete) {
        return true;
    }
    p.header.blockSize = Load32(head);
    p.header.tableCheck = Load32(head + 4);
    // blockSize counts the header too. The first test keeps the subtraction below from wrapping
    // under 0, and the second keeps a wrong value from asking for a buffer larger than the file.
    if (p.header.blockSize <= kPackageHeaderSize || p.header.blockSize > fileSize - p.packageAt) {
        return true;
    }
    p.table.resize(p.header.blockSize - kPackageHeaderSize);
    p.tableComplete = ReadAt(fd, p.packageAt + kPackageHeaderSize, p.table.data(),
                             p.table.size()) == p.table.size();
    if (!p.tableComplete) {
        return true;
    }
    p.computedCheck = CheckValue(p.table.data(), p.table.size());
    // Entries store no offsets: the first payload starts right after the table block, and each
    // further one where the one before ends. With the block ending at 1000 and lengths of 10 and
    // 20, they lie at 1000 and 1010, and a third would start at 1030.
    std::uint64_t position = p.packageAt + p.header.blockSize;
    std::size_t offset = 0;
    // offset does not pass the table size, so the unsigned difference cannot wrap. A rest smaller
    // than one entry ends the loop and is left over.
    for (; p.table.size() - offset >= kPackageEntrySize; offset += kPackageEntrySize) {
        PackageEntry e = EntryAt(p.table.data(), offset);
        if (IsTableTerminator(e)) {
            // offset is not moved past the terminator, so bytesAfterRows counts it; List takes it
            // off again.
            p.terminated = true;
            break;
        }
        p.rows.push_back({e, position});
        position += e.payloadLength;
    }
    p.bytesAfterRows = p.table.size() - offset;
    return true;
}

// Fixed width with leading zeros: 26 gives 0x0000001A. The result has 10 characters and fits in
// text with its terminating zero.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08" PRIX32, value);
    return text;
}

// DescribeTypeCode decides what becomes of a code and this only words it. Item alone gets its kind
// without a remark.
std::string ItemKind(std::uint32_t code) {
    TypeCodeInfo info = DescribeTypeCode(code);
    switch (info.action) {
    case EntryAction::Fail:
        return "(construction fails)";
    case EntryAction::NoItem:
        return "(no item)";
    case EntryAction::CheckItem:
        return std::string(info.kind) + " (unless no-skip)";
    case EntryAction::VersionItem:
        return std::string(info.kind) + " (only at stage 9)";
    case EntryAction::Item:
        break;
    }
    return info.kind;
}

std::uint32_t PayloadCheck(int fd, std::uint64_t offset, std::uint64_t length) {
    PackageCheck check;
    std::vector<unsigned char> buffer(kCopyChunk);
    while (length > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        std::size_t n = ReadAt(fd, offset, buffer.data(), want);
        check.Add(buffer.data(), n);
        // The file ended early, and the value covers only the bytes that were there. FirstFault
        // compares the payload's end with the file size beforehand, so it gets here only if the
        // file shrinks meanwhile.
        if (n < want) {
            break;
        }
        offset += n;
        length -= n;
    }
    return check.Value();
}

// The first fault the launcher would find, or empty.
std::string FirstFault(int fd, const Package& p) {
    // The order of the tests matters: the header fields mean nothing before headerComplete is
    // known, and the rows are empty until the table has been read.
    if (p.fileSize >= kPackageLimit) {
        return "the file has " + std::to_string(p.fileSize) +
               " bytes: it reaches 2 GiB, beyond what the reader can position in";
    }
    if (!p.headerComplete) {
        return "header: fewer than 8 bytes after the marker";
    }
    // ReadPackage leaves tableComplete false for a blockSize that is too small as well as for one
    // that is too large, so the small one is told apart first.
    if (p.header.blockSize <= kPackageHeaderSize) {
        return "header: blockSize " + std::to_string(p.header.blockSize) + " is not above 8";
    }
    if (!p.tableComplete) {
        return "header: blockSize " + std::to_string(p.header.blockSize) +
               " reaches past the end of the file";
    }
    // Comes before the rows are judged, as entries from a table with a wrong check value may hold
    // anything.
    if (p.computedCheck != p.header.tableCheck) {
        return "table: tableCheck " + Hex(p.header.tableCheck) + " stored, " +
               Hex(p.computedCheck) + " computed";
    }
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const Row& r = p.rows[i];
        const std::string which = "entry " + std::to_string(i) + ": ";
        if (DescribeTypeCode(r.entry.typeCode).action == EntryAction::Fail) {
            return which + "type code " + std::to_string(r.entry.typeCode) +
                   " makes the list construction fail";
        }
        // The sum is taken in 64 bits, so a length near 4 GiB cannot wrap round and seem to fit.
        // It comes before PayloadCheck, which would otherwise read a cut-off payload.
        if (r.offset + r.entry.payloadLength > p.fileSize) {
            return which + "payload at " + std::to_string(r.offset) + " of " +
                   std::to_string(r.entry.payloadLength) + " bytes runs past the end of the file";
        }
        std::uint32_t check = PayloadCheck(fd, r.offset, r.entry.payloadLength);
        if (check != r.entry.payloadCheck) {
            return which + "payload check " + Hex(r.entry.payloadCheck) + " stored, " + Hex(check) +
                   " computed";
        }
    }
    return {};
}

// Either returns 0 or throws. fd is handed back beside p because FirstFault still reads the
// payloads through it, so the caller keeps it open until then.
int OpenPackage(const std::string& file, Package& p, Fd& fd) {
    std::uint64_t size = 0;
    fd.Reset(OpenRead(file, size));
    std::string message;
    if (!ReadPackage(fd.get(), size, p, message)) {
        Throw(file + ": " + message);
    }
    return 0;
}

// Shows as much as could be read, and returns 0 even when the header or table is incomplete or the
// check value differs. Only a file that cannot be read or has no package throws.
int List(const std::string& file) {
    Package p;
    Fd fd;
    OpenPackage(file, p, fd);
    std::printf("%s: %" PRIu64 " bytes, marker at %" PRIu64 "\n", file.c_str(), p.fileSize,
                p.packageAt - kPackageMarkerLength);
    if (!p.headerComplete) {
        std::printf("header: incomplete\n");
        return 0;
    }
    std::printf("blockSize %" PRIu32 ", tableCheck %s", p.header.blockSize,
                Hex(p.header.tableCheck).c_str());
    if (!p.tableComplete) {
        std::printf(" (table block incomplete)\n");
        return 0;
    }
    // Both texts share one argument list. The first has no conversion, and printf ignores
    // arguments it does not need.
    std::printf(p.computedCheck == p.header.tableCheck ? " (matches)\n"
                                                       : " (computed %s: does not match)\n",
                Hex(p.computedCheck).c_str());
    std::printf("%-5s %10s %10s %-10s %5s %5s %4s  %s\n", "entry", "offset", "length", "check",
                "stage", "order", "type", "item");
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const PackageEntry& e = p.rows[i].entry;
        std::printf("%-5zu %10" PRIu64 " %10" PRIu32 " %-10s %5" PRIu32 " %5" PRIu32 " %4" PRIu32
                    "  %s\n",
                    i, p.rows[i].offset, e.payloadLength, Hex(e.payloadCheck).c_str(), e.stage,
                    e.order, e.typeCode, ItemKind(e.typeCode).c_str());
    }
    if (p.terminated) {
        std::printf("terminator after entry %zu\n", p.rows.size());
    }
    std::size_t rest = p.bytesAfterRows - (p.terminated ? kPackageEntrySize : 0);
    if (rest != 0) {
        std::printf("%zu further bytes in the table block\n", rest);
    }
    return 0;
}

// A fault leaves as a Failure, so the ok line means that FirstFault found none. Bytes behind the
// last payload are no fault; they show as a difference between the two numbers at the end of the
// line.
int Verify(const std::string& file) {
    Package p;
    Fd fd;
    OpenPackage(file, p, fd);
    std::string fault = FirstFault(fd.get(), p);
    if (!fault.empty()) {
        Throw(file + ": " + fault);
    }
    std::uint64_t end = p.rows.empty() ? p.packageAt + p.header.blockSize
                                       : p.rows.back().offset + p.rows.back().entry.payloadLength;
    std::printf("%s: ok: %zu entries, tableCheck %s, payloads end at %" PRIu64 " of %" PRIu64
                " bytes\n",
                file.c_str(), p.rows.size(), Hex(p.header.tableCheck).c_str(), end, p.fileSize);
    return 0;
}

// ---- Building ----

enum class PayloadKind { File, Folder, Filler };

// kind tells which fields count: file for File, folder and files for Folder, size for Filler.
// Build later puts the measured size of files and packed folders into size, and the path of the
// packed file into file.
struct EntrySpec {
    std::uint32_t type = 0;
    std::uint32_t stage = 0;
    std::uint32_t order = 0;
    PayloadKind kind = PayloadKind::File;
    fs::path file;
    std::optional<fs::path> folder;
    std::vector<packfolder::PackItem> files;
    std::uint64_t size = 0; // filler size, then the payload's size
};

struct Manifest {
    std::vector<EntrySpec> entries;
    bool terminator = false;
};

std::uint32_t UnsignedField(const toml::table& t, const char* key, const std::string& where) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        Throw(where + ": missing \"" + key + "\"");
    }
    std::optional<std::int64_t> v = n->value<std::int64_t>();
    // The value is held in 64 bits until its range is known. value() by itself would also accept
    // 1.0 or true, hence is_integer().
    if (!n->is_integer() || !v || *v < 0 || *v > 0xFFFFFFFFll) {
        Throw(where + ": \"" + key + "\" must be an integer from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(*v);
}

fs::path ResolvePath(const std::string& value, const fs::path& base,
                     const std::optional<fs::path>& bin, const std::string& where) {
    if (!value.empty() && value[0] == '@') {
        if (!bin) {
            Throw(where + ": \"" + value + "\" names a built program: give --bin DIR");
        }
        // substr(1) drops the '@': "@tool.exe" with --bin out becomes out/tool.exe.
        return *bin / value.substr(1);
    }
    // An absolute value wins, since operator/ then drops base.
    return base / value;
}

// Checks what the text alone can show and throws at the first error. Whether the named files exist
// comes out later, when Build opens them.
Manifest ParseManifest(const fs::path& file, const std::optional<fs::path>& bin) {
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& e) {
        Throw(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
              std::string(e.description()));
    }
    const fs::path base = file.parent_path();
    Manifest m;
    for (auto&& [key, value] : root) {
        if (key == "terminator") {
            if (!value.is_boolean()) {
                Throw(file.string() + ": \"terminator\" must be true or false");
            }
            m.terminator = *value.value<bool>();
        } else if (key != "entry") {
            Throw(file.string() + ": unknown key \"" + std::string(key.str()) + "\"");
        }
    }
    // as_array() gives null for a missing key as well as for a value of another type, and both end
    // in the same message.
    const toml::array* entries = root["entry"].as_array();
    if (entries == nullptr || entries->empty()) {
        Throw(file.string() + ": no [[entry]] tables");
    }
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const std::string where = file.string() + ": entry " + std::to_string(i);
        const toml::table* t = entries->get(i)->as_table();
        if (t == nullptr) {
            Throw(where + ": not a table");
        }
        EntrySpec e;
        e.type = UnsignedField(*t, "type", where);
        e.stage = UnsignedField(*t, "stage", where);
        e.order = UnsignedField(*t, "order", where);
        // folder and files only set packed, which adds one after the loop, so the two may stand
        // together. file with size gives 2 and an entry without a payload gives 0, and both are
        // refused.
        int payloads = 0;
        bool packed = false;
        for (auto&& [key, value] : *t) {
            const std::string k(key.str());
            if (k == "type" || k == "stage" || k == "order") {
                continue;
            }
            if (k == "file" || k == "folder") {
                if (!value.is_string()) {
                    Throw(where + ": \"" + k + "\" must be a path");
                }
                fs::path path = ResolvePath(*value.value<std::string>(), base, bin, where);
                if (k == "file") {
                    e.kind = PayloadKind::File;
                    e.file = path;
                    ++payloads;
                } else {
                    e.folder = path;
                    packed = true;
                }
            } else if (k == "files") {
                const toml::table* files = value.as_table();
                if (files == nullptr) {
                    Throw(where + ": \"files\" must be a table of CE path = host path");
                }
                // The left side is a path on the instrument and is kept as written.
                for (auto&& [cePath, hostPath] : *files) {
                    if (!hostPath.is_string()) {
                        Throw(where + ": files: \"" + std::string(cePath.str()) +
                              "\" must name a host file");
                    }
                    e.files.push_back(
                        {std::string(cePath.str()),
                         ResolvePath(*hostPath.value<std::string>(), base, bin, where)});
                }
                packed = true;
            } else if (k == "size") {
                std::optional<std::int64_t> v = value.value<std::int64_t>();
                if (!value.is_integer() || !v || *v < 0) {
                    Throw(where + ": \"size\" must be a byte count");
                }
                e.kind = PayloadKind::Filler;
                e.size = static_cast<std::uint64_t>(*v);
                ++payloads;
            } else {
                Throw(where + ": unknown key \"" + k + "\"");
            }
        }
        if (packed) {
            e.kind = PayloadKind::Folder;
            ++payloads;
        }
        if (payloads != 1) {
            Throw(where + ": needs exactly one payload: file, folder (and/or files), or size");
        }
        m.entries.push_back(std::move(e));
    }
    return m;
}

// Deterministic filler: xorshift64* seeded by the entry number.
class Filler {
  public:
    // The + 1 keeps the seed of entry 0 from being 0: a xorshift state of 0 stays 0 and would give
    // only zero bytes. The same entry number gives the same bytes in every run.
    explicit Filler(std::size_t entry) : state_(0x9E3779B97F4A7C15ull * (entry + 1)) {}
    void Fill(unsigned char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            // One word gives 8 bytes, and what is left of it waits for the next call, so the
            // sequence does not depend on how the caller divides the size into blocks.
            if (have_ == 0) {
                state_ ^= state_ >> 12;
                state_ ^= state_ << 25;
                state_ ^= state_ >> 27;
                word_ = state_ * 0x2545F4914F6CDD1Dull;
                have_ = 8;
            }
            // --have_ runs from 7 down to 0, so the shifts go from 56 down to 0 and the highest
            // byte comes first on every host.
            out[i] = static_cast<unsigned char>(word_ >> (8 * --have_));
        }
    }

  private:
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int have_ = 0;
};

// Makes sure that a marker appended to this image will be the second one found. The plain count
// must be 1, and then the reader's own matcher runs over image and marker, because the two ways of
// searching can disagree.
void CheckLauncher(const std::vector<unsigned char>& image, const std::string& name) {
    std::size_t count = CountOccurrences(image);
    if (count == 0) {
        Throw(name + ": the package marker does not occur in it (not a launcher built with the "
                     "package reader?)");
    }
    if (count != 1) {
        Throw(name + ": the package marker occurs " + std::to_string(count) +
              " times in it; it must occur exactly once");
    }
    // The reader must find the appended marker as the second occurrence, right at its place.
    MarkerMatcher matcher;
    std::uint64_t at = 0;
    for (unsigned char b : image) {
        matcher.Feed(b);
        ++at;
    }
    // Goes on with the state the image left behind: a tail that looks like the start of the marker
    // can spoil the match of the appended one.
    for (std::size_t i = 0; i < kPackageMarkerLength; ++i) {
        bool done = matcher.Feed(static_cast<unsigned char>(kPackageMarker[i]));
        ++at;
        if (done && matcher.found() == 2) {
            break;
        }
    }
    // The second match must end on the last appended byte. at counts the bytes fed, so a match
    // completed earlier would leave it smaller.
    if (matcher.found() != 2 || at != image.size() + kPackageMarkerLength) {
        Throw(name + ": the reader would not find a marker appended to this image");
    }
}

// Lowest byte first, the order Load32 reads: 264 with bytes = 4 gives 08 01 00 00. bytes must not
// exceed 4, as shifting a 32-bit value by 32 or more is undefined.
void Append(std::vector<unsigned char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// Copies length bytes of the file to out, adding them to check; the file must have exactly
// that length.
void CopyPayload(const fs::path& file, std::uint64_t length, int out, const std::string& outName,
                 PackageCheck& check) {
    // The size found now is not used. length is what Build measured earlier and counted towards
    // the limit, and the file is held to it.
    std::uint64_t size = 0;
    Fd in(OpenRead(file, size));
    std::vector<unsigned char> buffer(kCopyChunk);
    std::uint64_t offset = 0;
    while (offset < length) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
        std::size_t n = ReadAt(in.get(), offset, buffer.data(), want);
        if (n != want) {
            Throw(file.string() + ": changed while the package was built");
        }
        check.Add(buffer.data(), n);
        WriteAll(out, buffer.data(), n, outName);
        offset += n;
    }
    unsigned char extra;
    // A byte beyond length means that the file has grown since it was measured, and the package
    // would hold only its beginning.
    if (ReadAt(in.get(), offset, &extra, 1) != 0) {
        Throw(file.string() + ": changed while the package was built");
    }
}

// Works in phases: parse the manifest, check the launcher, measure and pack the payloads, write
// everything to a temporary file with the table block left zero, fill in that block, and read the
// result back before renaming it. A Failure before the rename leaves an existing output as it was.
int Build(const fs::path& launcher, const fs::path& manifestFile, const fs::path& output,
          const std::optional<fs::path>& bin) {
    Manifest manifest = ParseManifest(manifestFile, bin);
    const std::size_t count = manifest.entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t type = manifest.entries[i].type;
        if (DescribeTypeCode(type).action == EntryAction::Fail) {
            std::fprintf(stderr,
                         "mkpackage: warning: entry %zu: type code %" PRIu32
                         " makes the list construction fail\n",
                         i, type);
        }
    }

    std::uint64_t launcherSize = 0;
    std::vector<unsigned char> image;
    {
        Fd fd(OpenRead(launcher, launcherSize));
        image.resize(static_cast<std::size_t>(launcherSize));
        if (ReadAt(fd.get(), 0, image.data(), image.size()) != image.size()) {
            Throw(launcher.string() + ": changed while it was read");
        }
    }
    CheckLauncher(image, launcher.string());

    // Depends only on the number of entries, so the payloads' place is known before their check
    // values are. Three entries and a terminator take the header and four entries.
    const std::uint64_t blockSize =
        kPackageHeaderSize + kPackageEntrySize * (count + (manifest.terminator ? 1 : 0));
    const std::uint64_t fixed = launcherSize + kPackageMarkerLength + blockSize;
    // The same bound as in FirstFault: 2147483647 bytes pass and 2147483648 do not.
    auto checkLimit = [&](std::uint64_t total) {
        if (total >= kPackageLimit) {
            Throw("the package would have " + std::to_string(total) +
                  " bytes: it must stay below 2 GiB (2147483648 bytes)");
        }
    };
    // Sizes known without packing first, so that an oversized package is refused early.
    std::uint64_t total = fixed;
    for (std::size_t i = 0; i < count; ++i) {
        EntrySpec& e = manifest.entries[i];
        if (e.kind == PayloadKind::File) {
            // Opened just for its size and closed at the brace. CopyPayload opens it again and
            // throws if the length has changed.
            Fd fd(OpenRead(e.file, e.size));
        }
        // A folder's size is known only after packing; the next loop adds it.
        if (e.kind != PayloadKind::Folder) {
            total += e.size;
        }
    }
    checkLimit(total);

    // Keeps the packed files until Build returns, as e.file names them and CopyPayload reads them
    // later. The destructors then remove them.
    std::vector<std::unique_ptr<TempFile>> packedFolders(count);
    for (std::size_t i = 0; i < count; ++i) {
        EntrySpec& e = manifest.entries[i];
        if (e.kind != PayloadKind::Folder) {
            continue;
        }
        std::vector<packfolder::PackItem> items;
        std::string error;
        if (e.folder && !packfolder::CollectFolder(*e.folder, items, error)) {
            Throw("entry " + std::to_string(i) + ": " + error);
        }
        // The files given one by one join those of the folder in one list. An empty files table
        // without a folder adds nothing and ends in the error below.
        items.insert(items.end(), e.files.begin(), e.files.end());
        if (items.empty()) {
            Throw("entry " + std::to_string(i) + ": the folder has no files");
        }
        packedFolders[i] = std::make_unique<TempFile>(output);
        // The stream opens the file by its name, beside the descriptor TempFile holds. TempFile
        // supplies the unique name and the removal.
        std::ofstream out(packedFolders[i]->path(), std::ios::binary | std::ios::trunc);
        if (!packfolder::WritePackedFolder(out, items, error)) {
            Throw("entry " + std::to_string(i) + ": " + error);
        }
        // Closing writes out the stream's buffer, so a full disk may show only now. The state is
        // therefore tested after close and before the size is taken.
        out.close();
        if (!out) {
            Throw(packedFolders[i]->path() + ": cannot write");
        }
        e.file = packedFolders[i]->path();
        e.size = fs::file_size(e.file);
        total += e.size;
        // Tested after each folder, so packing stops at the first one that goes over the limit.
        checkLimit(total);
    }

    TempFile out(output);
    const std::string outName = output.string();
    WriteAll(out.fd(), image.data(), image.size(), outName);
    WriteAll(out.fd(), kPackageMarker, kPackageMarkerLength, outName);
    // Zeros hold the place of header and table, as the check values are known only once the
    // payloads have been copied.
    std::vector<unsigned char> block(static_cast<std::size_t>(blockSize), 0);
    WriteAll(out.fd(), block.data(), block.size(), outName);

    std::vector<unsigned char> table;
    std::vector<unsigned char> buffer(kCopyChunk);
    for (std::size_t i = 0; i < count; ++i) {
        const EntrySpec& e = manifest.entries[i];
        PackageCheck check;
        if (e.kind == PayloadKind::Filler) {
            Filler filler(i);
            // A size of 0 skips the loop and leaves check without any bytes added.
            for (std::uint64_t left = e.size; left > 0;) {
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                filler.Fill(buffer.data(), n);
                check.Add(buffer.data(), n);
                WriteAll(out.fd(), buffer.data(), n, outName);
                left -= n;
            }
        } else {
            CopyPayload(e.file, e.size, out.fd(), outName, check);
        }
        // The order of these calls is the entry's layout in the file, 5 * 4 + 2 * 2 = 24 bytes,
        // and has to agree with what EntryAt reads.
        Append(table, static_cast<std::uint32_t>(e.size), 4);
        Append(table, check.Value(), 4);
        Append(table, e.order, 4);
        Append(table, e.stage, 4);
        Append(table, e.type, 4);
        Append(table, 0, 2); // refLength
        Append(table, 0, 2); // refOffset
    }
    if (manifest.terminator) {
        table.insert(table.end(), kPackageEntrySize, 0);
    }
    std::vector<unsigned char> head;
    Append(head, static_cast<std::uint32_t>(blockSize), 4);
    // Covers the table with its terminator but not the header, as ReadPackage computes it.
    Append(head, CheckValue(table.data(), table.size()), 4);
    head.insert(head.end(), table.begin(), table.end());
    // Goes back to the zero block right after the marker without moving past the payloads. head
    // must come out at blockSize bytes, since a longer one would overwrite the first payload.
    if (::pwrite(out.fd(), head.data(), head.size(),
                 static_cast<off_t>(launcherSize + kPackageMarkerLength)) !=
        static_cast<ssize_t>(head.size())) {
        Throw(outName + ": " + std::strerror(errno));
    }
    out.Close();

    // What was written is read back as the launcher will read it before it replaces output.
    {
        Package p;
        Fd fd;
        OpenPackage(out.path(), p, fd);
        std::string fault = FirstFault(fd.get(), p);
        // A package without a fault can still differ from the one meant, so its place and number
        // of rows are compared too. An entry taken for a terminator, for instance, would leave
        // fewer rows than count.
        bool layout = p.packageAt == launcherSize + kPackageMarkerLength && p.rows.size() == count;
        if (!fault.empty() || !layout) {
            Throw(outName + ": the written package does not read back: " +
                  (fault.empty() ? "layout differs" : fault));
        }
        // Comes last, so output is replaced only by a package that has passed the read-back.
        out.RenameTo(output);
        std::printf("%s: %zu entries, %" PRIu64 " bytes, blockSize %" PRIu64 ", tableCheck %s\n",
                    outName.c_str(), count, p.fileSize, blockSize,
                    Hex(p.header.tableCheck).c_str());
    }
    return 0;
}

// Returns 2, which tells a wrong call from a failed command, for which main returns 1.
int Usage() {
    std::fputs("usage: mkpackage build --launcher BARE --manifest MANIFEST --output FILE "
               "[--bin DIR]\n"
               "       mkpackage list FILE\n"
               "       mkpackage verify FILE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    try {
        if ((command == "list" || command == "verify") && argc == 3) {
            return command == "list" ? List(argv[2]) : Verify(argv[2]);
        }
        // list and verify with another number of arguments also arrive here and get the usage
        // text.
        if (command != "build") {
            return Usage();
        }
        std::optional<fs::path> launcher, manifest, output, bin;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            // Points at the variable the option fills, or is null for an unknown option. A
            // repeated option replaces the earlier value.
            std::optional<fs::path>* target = arg == "--launcher"   ? &launcher
                                              : arg == "--manifest" ? &manifest
                                              : arg == "--output"   ? &output
                                              : arg == "--bin"      ? &bin
                                                                    : nullptr;
            // The second test makes sure that argv[++i] is there, as an option in last place has
            // no value.
            if (target == nullptr || i + 1 >= argc) {
                return Usage();
            }
            *target = argv[++i];
        }
        // --bin may be left out; ParseManifest asks for it only when a path starts with '@'.
        if (!launcher || !manifest || !output) {
            return Usage();
        }
        return Build(*launcher, *manifest, *output, bin);
    } catch (const Failure& f) {
        std::fprintf(stderr, "mkpackage: %s\n", f.message.c_str());
    } catch (const std::exception& e) {
        // Errors thrown by the standard library end here, such as a failing fs::file_size or a
        // lack of memory.
        std::fprintf(stderr, "mkpackage: %s\n", e.what());
    }
    return 1;
}
