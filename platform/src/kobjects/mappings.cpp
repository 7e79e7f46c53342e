// File mappings on the paging file. A named mapping's memory is a file of the instrument's
// state (kobjects-maps/<id>) that lives exactly as long as the object; an unnamed one is a
// memory file of this process. A view keeps its mapping object alive until it is unmapped.
#include "kobjects/objects.h"

#include "ce/kernel.h"
#include "ce/sync.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ce_internal {

MappingObject::MappingObject(NamedRef ref, int fd, std::uint64_t size, bool readOnly)
    : ref_(std::move(ref)), fd_(fd), size_(size), readOnly_(readOnly) {}

// Runs once the last handle and the last view are gone, as both share ownership. The descriptor is
// closed first; ref_ is destroyed after this body and gives the slot's reference back.
MappingObject::~MappingObject() {
    close(fd_);
}

namespace {

// View offsets must be multiples of this, 65536 bytes: 0x20000 passes, 0x18000 leaves 0x8000 and
// is refused.
constexpr std::uint64_t kAllocationGranularity = 0x10000;

// The length is kept because munmap needs it and UnmapViewOfFile is given only the base address.
struct View {
    std::size_t length;
    std::shared_ptr<MappingObject> mapping;
};

struct Views {
    std::mutex lock;
    std::map<std::uintptr_t, View> byBase;
};

Views& views() {
    static Views* v = new Views; // views may be unmapped during exit
    return *v;
}

// Running out of disk space, file size or memory all count as lack of memory; any other errno,
// such as EACCES, becomes the general failure.
DWORD ErrorOf(int error) {
    return error == ENOSPC || error == EFBIG || error == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY
                                                                : ERROR_GEN_FAILURE;
}

// Makes the memory file of a new named mapping: zero-filled, of the given size.
DWORD MakeMappingFile(ce_kobj::Table& table, std::uint32_t id, std::uint64_t size) {
    if (mkdir(table.MappingFolder().c_str(), 0700) != 0 && errno != EEXIST) {
        return ErrorOf(errno);
    }
    // O_TRUNC empties a file left under the same id, so that ftruncate then extends it from
    // nothing with zeros.
    int fd = open(table.MappingPath(id).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ErrorOf(errno);
    }
    // The error is worked out before close, which may change errno.
    DWORD error = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : ErrorOf(errno);
    close(fd);
    return error;
}

} // namespace

} // namespace ce_internal

using namespace ce_internal;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
    (void)security;
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED); // only mappings on the paging file
        return nullptr;
    }
    // The high half is widened before the shift: high 1 and low 0x10 give 0x100000010.
    const std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    // The upper limit keeps the size representable in the signed off_t that ftruncate takes.
    if ((protect != PAGE_READWRITE && protect != PAGE_READONLY) || size == 0 ||
        size > static_cast<std::uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string_view objectName;
    if (!ParseObjectName(name, objectName)) {
        return nullptr;
    }
    if (objectName.empty()) {
        // A new memory file is empty, and ftruncate grows it with zeros. If that fails, errno is
        // translated before the descriptor is closed.
        int fd = memfd_create("ce-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastError(ErrorOf(errno));
            if (fd >= 0) {
                close(fd);
            }
            return nullptr;
        }
        HANDLE handle = AddHandle(
            std::make_shared<MappingObject>(NamedRef(), fd, size, protect == PAGE_READONLY));
        SetLastError(0);
        return handle;
    }
    NamedRef ref;
    SlotInfo info;
    OpenOutcome outcome = OpenNamedObject(
        ce_kobj::Kind::Mapping, objectName,
        [&](ce_kobj::Table& table, ce_kobj::Slot& slot) -> DWORD {
            // Runs under the table lock, so no other opener finds the slot before its memory file
            // exists. An error returned here makes OpenNamedObject discard the slot.
            slot.mappingId = table.NextMappingId();
            slot.mappingSize = size;
            slot.protect = protect;
            return MakeMappingFile(table, slot.mappingId, size);
        },
        ref, &info);
    if (outcome == OpenOutcome::Failed) {
        return nullptr;
    }
    // The reference keeps the file in place while it is opened.
    int fd = open(ref.ObjectTable().MappingPath(info.mappingId).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrorOf(errno));
        return nullptr;
    }
    // Size and protection come from the slot: asking for 0x2000 bytes of an existing 0x1000
    // mapping gives an object of 0x1000.
    HANDLE handle = AddHandle(std::make_shared<MappingObject>(std::move(ref), fd, info.mappingSize,
                                                              info.protect == PAGE_READONLY));
    SetLastError(outcome == OpenOutcome::Existed ? ERROR_ALREADY_EXISTS : 0);
    return handle;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, DWORD bytes) {
    auto object = LookupHandleAs<MappingObject>(mapping);
    if (!object) {
        return nullptr;
    }
    bool write = false;
    if (access == FILE_MAP_ALL_ACCESS || (access & FILE_MAP_WRITE) != 0) {
        write = true;
    }
    // FILE_MAP_ALL_ACCESS is compared as a whole because it contains bits besides read and write;
    // otherwise only those two bits may be set.
    if (access == 0 ||
        (access != FILE_MAP_ALL_ACCESS && (access & ~(FILE_MAP_WRITE | FILE_MAP_READ)) != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (write && object->ReadOnly()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kAllocationGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The offset is checked first so that the subtraction can't wrap. With size 0x25000 and offset
    // 0x20000, 0x5000 bytes remain: asking for 0x6000 fails, and asking for 0 maps all 0x5000.
    if (offset >= object->Size() || bytes > object->Size() - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::uint64_t length = bytes == 0 ? object->Size() - offset : bytes;
    // Matters only where size_t is narrower than 64 bits.
    if (length > SIZE_MAX) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* base =
        mmap(nullptr, static_cast<std::size_t>(length), write ? PROT_READ | PROT_WRITE : PROT_READ,
             MAP_SHARED, object->Descriptor(), static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        SetLastError(ErrorOf(errno));
        return nullptr;
    }
    Views& v = views();
    std::lock_guard guard(v.lock);
    // Moving the object into the view lets the program close the mapping handle while it still
    // uses the memory.
    v.byBase[reinterpret_cast<std::uintptr_t>(base)] =
        View{static_cast<std::size_t>(length), std::move(object)};
    return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    View view;
    {
        Views& v = views();
        std::lock_guard guard(v.lock);
        // Only the exact address that MapViewOfFile returned is found, not one inside the view.
        auto it = v.byBase.find(reinterpret_cast<std::uintptr_t>(base));
        if (it == v.byBase.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        // The entry goes before munmap. Once the range is unmapped, another thread's mmap may get
        // the same address, and its new entry must not be the one erased.
        v.byBase.erase(it);
    }
    munmap(const_cast<void*>(base), view.length);
    return TRUE; // the mapping object goes with its last handle or view, outside the lock
}
