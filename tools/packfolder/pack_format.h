// The packed-folder format of the folder unpacker: a list of files, each with the CE path it
// goes to on the instrument and its contents as zlib-compressed chunks. Plain C++ without any
// platform dependency, shared by the unpacker on the instrument and the packing tools.
//
// Layout (all integers little-endian, no padding):
//   magic "PKFD", u32 version 1, u32 entry count, then per entry:
//     u16 path length, path (UTF-8 CE path, "\\ROMDisk2\\Temp\\x.exe"),
//     u64 size (bytes of the file), u64 stream length (bytes of the chunks that follow),
//     chunks: u32 raw length (1 .. kChunkSize), u32 packed length, zlib stream of that length.
//   Nothing follows the last entry. The raw lengths of an entry's chunks add up to its size and
//   its chunks fill its stream length exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_decompressor;

namespace packfolder {

inline constexpr char kMagic[4] = {'P', 'K', 'F', 'D'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
// Raw bytes per chunk: bounds the memory of packing and unpacking whatever the file size.
inline constexpr std::uint32_t kChunkSize = 1u << 20;
inline constexpr std::size_t kChunkHeaderSize = 8;
// Longest stored path: in UTF-16 units as the instrument counts (MAX_PATH without terminator),
// and in stored bytes.
inline constexpr std::size_t kMaxPathUnits = 259;
inline constexpr std::size_t kMaxPathBytes = 1024;
// Path length, path of at least one byte, size and stream length.
inline constexpr std::size_t kMinEntrySize = 2 + 1 + 8 + 8;

enum class Fault {
    None,
    Read,          // the source could not be read
    BadMagic,      // not a packed folder
    BadVersion,    // a version other than 1
    Truncated,     // the file ends before what its header or an entry announces
    TrailingData,  // bytes after the last entry
    BadPath,       // a stored path that may not be written to
    CorruptStream, // a chunk that does not decompress
    SizeMismatch,  // the chunks do not give the stored size
    Sink,          // the receiver of the contents failed
};

struct Error {
    Fault fault = Fault::None;
    std::string message; // one line, without line end
};

// Checks one stored path: "\\" and components separated by single "\\"; no empty, "." or ".."
// component (the path stays below the root); no device name or other character that names
// cannot hold (: * ? " < > | / and control characters); not inside the instrument's own state
// folder ".instrument" at the root; valid UTF-8 of at most kMaxPathUnits UTF-16 units. On
// success fills cePath (when given) with the UTF-16 form; otherwise reason says what is wrong.
bool CheckCePath(std::string_view path, std::u16string* cePath, std::string* reason);

// Checks a whole list of stored paths: each as above, no path twice (case-insensitively, as
// the instrument compares names), and no path that is both a file and a folder of another.
// reason names the offending entry by its index.
bool CheckCePaths(const std::vector<std::string>& paths, std::string* reason);

// The unpacker first writes each file under a temporary name in its target folder ("~pf", its
// process id in hex, "-", a counter and ".tmp" or ".old"), which is at most this long.
inline constexpr std::size_t kTempNameUnits = 26;

// Whether name (one component) is such a temporary name of the ".tmp" kind: "~pf", anything,
// ".tmp", case-insensitively.
bool IsTemporaryName(std::u16string_view name);

// Whether two names or paths are equal as the instrument compares names (case folding).
bool SameName(std::u16string_view a, std::u16string_view b);
// The form of a name or path under which equal ones are the same (SameName).
std::u16string FoldedName(std::u16string_view name);

// Whether the unpacker can place a file at cePath (UTF-16, checked by CheckCePath): the folder,
// a "\\" and the longest temporary name must fit kMaxPathUnits as well.
bool LeavesRoomToUnpack(std::u16string_view cePath);

// What the packing tools refuse to pack: every path that the unpacker would refuse for the
// paths alone, that is CheckCePaths and LeavesRoomToUnpack. reason names the offending entry by
// its index and path.
bool CheckPackablePaths(const std::vector<std::string>& paths, std::string* reason);

// Makes a path printable in a one-line message: control characters and bytes of invalid UTF-8
// become '?', and very long paths are cut.
std::string Printable(std::string_view path);

// ---- Reading ----

// Random-access bytes of a packed folder.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads exactly size bytes at offset (the reader keeps within Size()); false on failure.
    virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// Receiver of one file's contents.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual bool Write(const void* data, std::size_t size) = 0;
};

struct Entry {
    std::string path;      // as stored (UTF-8)
    std::u16string cePath; // the same, UTF-16
    std::uint64_t size = 0;
    std::uint64_t streamOffset = 0; // offset of its first chunk in the source
    std::uint64_t streamLength = 0;
};

// Decompresses entries of a packed folder, with buffers of its own: one per thread that
// decompresses.
class Extractor {
  public:
    Extractor() = default;
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // Decompresses entry (index index of a list read by Reader::Open) from source into sink,
    // checking every chunk and the stored size.
    bool Extract(Source& source, const Entry& entry, std::size_t index, Sink& sink, Error& error);

  private:
    // Made on first use and never cleared: each byte used is written before it is read.
    std::unique_ptr<unsigned char[]> packed_;
    std::size_t packedCapacity_ = 0;
    std::unique_ptr<unsigned char[]> raw_;
    libdeflate_decompressor* decompressor_ = nullptr;
};

class Reader {
  public:
    explicit Reader(Source& source);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Reads the header and the index of all entries and checks every stored path and every
    // length against the source's size, without decompressing anything.
    bool Open(Error& error);
    const std::vector<Entry>& Entries() const { return entries_; }
    // Decompresses entry index into sink, checking every chunk and the stored size.
    bool Extract(std::size_t index, Sink& sink, Error& error);

  private:
    Source& source_;
    std::vector<Entry> entries_;
    Extractor extractor_;
};

// ---- Writing ----

struct PackItem {
    std::string cePath;                // where the file goes on the instrument (UTF-8)
    std::filesystem::path hostFile;    // contents taken from this file ...
    std::optional<std::string> data{}; // ... or from these bytes
};

// Lists the regular files below root, which stands for the instrument's root: the file
// root/ROMDisk2/Temp/x.exe becomes "\\ROMDisk2\\Temp\\x.exe". Sorted by CE path. Anything
// that is neither a regular file nor a folder (links, devices) is refused.
bool CollectFolder(const std::filesystem::path& root, std::vector<PackItem>& items,
                   std::string& error);

// Writes a packed folder of the items, in the order given, after checking all their paths.
// out must be seekable (each entry's stream length is filled in after its chunks).
bool WritePackedFolder(std::ostream& out, const std::vector<PackItem>& items, std::string& error);

// The same into a file: written beside it under a temporary name and renamed into place, so
// that output is either complete or untouched.
bool WritePackedFolderFile(const std::filesystem::path& output, const std::vector<PackItem>& items,
                           std::string& error);

} // namespace packfolder
