// Version records of program files. Every program of the instrument carries its fixed version
// record in the ELF section ".ce_version" (magic "CEVERS1\0", then the 13 words of a
// VS_FIXEDFILEINFO). The version block handed to programs is our own: a header that names and
// sizes it, followed by the fixed record.
//
// The file is read through the file services, so that the path rules are those of every
// other file call, and the ELF structures are checked against the file's size before use.
#include "ce/kernel.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr char kSectionName[] = ".ce_version";
constexpr char kRecordMagic[8] = {'C', 'E', 'V', 'E', 'R', 'S', '1', '\0'};
constexpr std::size_t kRecordBytes = sizeof kRecordMagic + sizeof(VS_FIXEDFILEINFO);

constexpr char kBlockMagic[8] = {'C', 'E', 'V', 'B', 'L', 'K', '1', '\0'};
struct VersionBlock {
    char magic[8];
    DWORD size; // bytes of the whole block
    DWORD reserved;
    VS_FIXEDFILEINFO fixed;
};
static_assert(sizeof(VersionBlock) == 68);

// ELF64 layout (little-endian): the parts read here.
constexpr std::size_t kElfHeaderBytes = 64;
constexpr std::size_t kSectionHeaderBytes = 64;
constexpr std::uint16_t kExtendedIndex = 0xFFFF; // SHN_XINDEX
constexpr std::uint32_t kNoBits = 8;             // SHT_NOBITS: no bytes in the file
// Bounds for tables read whole; real programs stay far below them.
constexpr std::uint64_t kMaxSectionTableBytes = 16u << 20;
constexpr std::uint64_t kMaxNameTableBytes = 16u << 20;

template <class T> T Get(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

enum class Lookup { Found, NotFound, ReadError };

class FileReader {
  public:
    explicit FileReader(LPCWSTR name)
        : handle_(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileReader() {
        if (open()) {
            CloseHandle(handle_);
        }
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

    bool Size(std::uint64_t& size) {
        DWORD high = 0;
        SetLastError(ERROR_SUCCESS);
        DWORD low = GetFileSize(handle_, &high);
        if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
            return false;
        }
        size = (static_cast<std::uint64_t>(high) << 32) | low;
        return true;
    }

    // Reads exactly `bytes` bytes at `offset`.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t bytes) {
        LONG high = static_cast<LONG>(offset >> 32);
        SetLastError(ERROR_SUCCESS);
        DWORD low =
            SetFilePointer(handle_, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
            return false;
        }
        auto* p = static_cast<unsigned char*>(buffer);
        while (bytes > 0) {
            DWORD chunk = bytes > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes);
            DWORD got = 0;
            if (!ReadFile(handle_, p, chunk, &got, nullptr)) {
                return false;
            }
            if (got == 0) {
                SetLastError(ERROR_HANDLE_EOF);
                return false;
            }
            p += got;
            bytes -= got;
        }
        return true;
    }

  private:
    HANDLE handle_;
};

// True when [offset, offset + bytes) lies inside a file of `size` bytes.
bool Inside(std::uint64_t offset, std::uint64_t bytes, std::uint64_t size) {
    return offset <= size && bytes <= size - offset;
}

// Finds the version record in an ELF64 program file.
Lookup FindRecord(FileReader& file, VS_FIXEDFILEINFO& fixed) {
    std::uint64_t fileSize = 0;
    if (!file.Size(fileSize)) {
        return Lookup::ReadError;
    }
    if (fileSize < kElfHeaderBytes) {
        return Lookup::NotFound;
    }
    unsigned char header[kElfHeaderBytes];
    if (!file.ReadAt(0, header, sizeof header)) {
        return Lookup::ReadError;
    }
    if (std::memcmp(header,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        header[4] != 2 /* 64-bit */ || header[5] != 1 /* little-endian */) {
        return Lookup::NotFound;
    }
    auto tableOffset = Get<std::uint64_t>(header + 0x28);
    auto entryBytes = Get<std::uint16_t>(header + 0x3A);
    std::uint64_t count = Get<std::uint16_t>(header + 0x3C);
    std::uint32_t namesIndex = Get<std::uint16_t>(header + 0x3E);
    if (tableOffset == 0 || entryBytes < kSectionHeaderBytes) {
        return Lookup::NotFound;
    }

    // With many sections the count and the name table's index live in section 0.
    if (count == 0 || namesIndex == kExtendedIndex) {
        unsigned char first[kSectionHeaderBytes];
        if (!Inside(tableOffset, sizeof first, fileSize)) {
            return Lookup::NotFound;
        }
        if (!file.ReadAt(tableOffset, first, sizeof first)) {
            return Lookup::ReadError;
        }
        if (count == 0) {
            count = Get<std::uint64_t>(first + 32);
        }
        if (namesIndex == kExtendedIndex) {
            namesIndex = Get<std::uint32_t>(first + 40);
        }
    }
    if (count == 0 || count > kMaxSectionTableBytes / entryBytes || namesIndex >= count) {
        return Lookup::NotFound;
    }
    std::uint64_t tableBytes = count * entryBytes;
    if (!Inside(tableOffset, tableBytes, fileSize)) {
        return Lookup::NotFound;
    }
    std::vector<unsigned char> table;
    try {
        table.resize(static_cast<std::size_t>(tableBytes));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return Lookup::ReadError;
    }
    if (!file.ReadAt(tableOffset, table.data(), table.size())) {
        return Lookup::ReadError;
    }
    auto section = [&](std::uint64_t index) { return table.data() + index * entryBytes; };

    const unsigned char* namesHeader = section(namesIndex);
    auto namesOffset = Get<std::uint64_t>(namesHeader + 24);
    auto namesBytes = Get<std::uint64_t>(namesHeader + 32);
    if (Get<std::uint32_t>(namesHeader + 4) == kNoBits || namesBytes > kMaxNameTableBytes ||
        !Inside(namesOffset, namesBytes, fileSize)) {
        return Lookup::NotFound;
    }
    std::vector<char> names;
    try {
        names.resize(static_cast<std::size_t>(namesBytes));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return Lookup::ReadError;
    }
    if (!file.ReadAt(namesOffset, names.data(), names.size())) {
        return Lookup::ReadError;
    }

    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* s = section(i);
        std::uint64_t nameAt = Get<std::uint32_t>(s);
        if (!Inside(nameAt, sizeof kSectionName, names.size()) ||
            std::memcmp(names.data() + nameAt, kSectionName, sizeof kSectionName) != 0) {
            continue;
        }
        auto offset = Get<std::uint64_t>(s + 24);
        auto bytes = Get<std::uint64_t>(s + 32);
        if (Get<std::uint32_t>(s + 4) == kNoBits || bytes < kRecordBytes ||
            !Inside(offset, kRecordBytes, fileSize)) {
            continue;
        }
        unsigned char record[kRecordBytes];
        if (!file.ReadAt(offset, record, sizeof record)) {
            return Lookup::ReadError;
        }
        if (std::memcmp(record, kRecordMagic, sizeof kRecordMagic) != 0) {
            continue;
        }
        std::memcpy(&fixed, record + sizeof kRecordMagic, sizeof fixed);
        return Lookup::Found;
    }
    return Lookup::NotFound;
}

// Reads the version block of a program file; on failure sets the last error.
bool ReadBlock(LPCWSTR name, VersionBlock& block) {
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FileReader file(name);
    if (!file.open()) {
        return false; // the file services said why
    }
    VS_FIXEDFILEINFO fixed = {};
    switch (FindRecord(file, fixed)) {
    case Lookup::Found:
        break;
    case Lookup::NotFound:
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    case Lookup::ReadError:
        return false;
    }
    block = VersionBlock{};
    std::memcpy(block.magic, kBlockMagic, sizeof kBlockMagic);
    block.size = sizeof(VersionBlock);
    block.fixed = fixed;
    return true;
}

} // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    VersionBlock block;
    if (!ReadBlock(file, block)) {
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return block.size;
}

BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data) {
    (void)handle; // ignored, as on the instrument
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VersionBlock block;
    if (!ReadBlock(file, block)) {
        return FALSE;
    }
    // A cut block could not be queried safely: it must fit whole.
    if (size < block.size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, &block, sizeof block);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value, UINT* length) {
    if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *value = nullptr;
    *length = 0;
    const auto* header = static_cast<const VersionBlock*>(block);
    if (std::memcmp(header->magic, kBlockMagic, sizeof kBlockMagic) != 0 ||
        header->size < sizeof(VersionBlock)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Only the root, with the fixed record, exists; the block has no string or translation
    // tables.
    if (subBlock[0] != u'\\' || subBlock[1] != 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *value = const_cast<VS_FIXEDFILEINFO*>(&header->fixed);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
