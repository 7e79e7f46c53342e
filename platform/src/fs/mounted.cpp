#include "fs/mounted.h"

#include "ce/kernel.h"
#include "core/connection.h"
#include "core/runtime.h"
#include "core/text_convert.h"
#include "instrument/link/cepath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace ce_internal {
namespace {

// Access bits outside these two are refused as an invalid parameter.
constexpr DWORD kAccessBits = GENERIC_READ | GENERIC_WRITE;

// The folders mounted now.
std::vector<std::u16string> MountedFolders() {
    std::vector<std::u16string> folders;
    if (DeviceRoot().empty()) {
        return folders;
    }
    // Asked before every open of a file: read with plain calls, one line a folder.
    const int fd = ::open((StateDir() / "mounts").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return folders;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::u16string wide;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view line(text.data() + at, end - at);
        if (!line.empty() && instrument::Utf8ToUtf16(line, wide)) {
            folders.push_back(wide);
        }
        at = end + 1;
    }
    return folders;
}

// read may return fewer bytes than asked, so this loops until all have come. A closed connection
// gives 0 and counts as failure, while an interrupted call is repeated.
bool ReadRaw(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request on a fresh connection that the request keeps (open) or that ends with it.
int Connect() {
    return OpenInstrumentConnection();
}

} // namespace

bool IsOnMountedVolume(std::u16string_view cePath) {
    for (const auto& folder : MountedFolders()) {
        // With "\Disk" mounted, "\disk\a.txt" and "\Disk" match but "\Disk2" does not, since the
        // character after the prefix is no separator. The length test comes first and keeps the
        // index in range.
        if (cePath.size() >= folder.size() &&
            instrument::EqualNoCase(cePath.substr(0, folder.size()), folder) &&
            (cePath.size() == folder.size() || instrument::IsCeSeparator(cePath[folder.size()]))) {
            return true;
        }
    }
    return false;
}

HANDLE OpenMountedFile(std::u16string_view cePath, DWORD access, DWORD creation) {
    if ((access & ~kAccessBits) != 0 || creation < CREATE_NEW || creation > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((access & GENERIC_WRITE) != 0 || creation == CREATE_NEW || creation == CREATE_ALWAYS ||
        creation == TRUNCATE_EXISTING) {
        SetLastError(ERROR_WRITE_PROTECT);
        return INVALID_HANDLE_VALUE;
    }
    int fd = Connect();
    if (fd < 0) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    instrument::Json reply;
    using instrument::request::MountOpen;
    const instrument::Json request = {{instrument::request::kOp, MountOpen::kName},
                                      {MountOpen::kPath, ToUtf8(cePath)},
                                      {MountOpen::kAccess, access}};
    if (!AskOnNewConnection(fd, request, reply)) {
        close(fd);
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (!reply.value(instrument::request::kOk, false)) {
        close(fd);
        DWORD error = reply.value(instrument::request::kError, ERROR_FILE_NOT_FOUND);
        // OPEN_ALWAYS would create a missing file: not on a read-only volume.
        SetLastError(creation == OPEN_ALWAYS && error == ERROR_FILE_NOT_FOUND ? ERROR_WRITE_PROTECT
                                                                              : error);
        return INVALID_HANDLE_VALUE;
    }
    const std::uint64_t size = reply.value(MountOpen::kSize, std::uint64_t{0});
    SetLastError(creation == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return AddHandle(std::make_shared<MountedFileObject>(fd, size));
}

bool FindMounted(std::u16string_view pattern, std::vector<MountedEntry>& out) {
    int fd = Connect();
    if (fd < 0) {
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    using instrument::request::MountFind;
    instrument::Json reply;
    const bool answered = AskOnNewConnection(
        fd, {{instrument::request::kOp, MountFind::kName}, {MountFind::kPattern, ToUtf8(pattern)}},
        reply);
    close(fd);
    if (!answered) {
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    if (!reply.value(instrument::request::kOk, false) || !reply.contains(MountFind::kEntries) ||
        !reply[MountFind::kEntries].is_array()) {
        SetLastError(reply.value(instrument::request::kError, ERROR_FILE_NOT_FOUND));
        return false;
    }
    for (const auto& e : reply[MountFind::kEntries]) {
        MountedEntry entry;
        if (!e.is_object() || !e.contains(MountFind::kEntryName) ||
            !e[MountFind::kEntryName].is_string() ||
            !instrument::Utf8ToUtf16(e[MountFind::kEntryName].get<std::string>(), entry.name)) {
            continue;
        }
        entry.directory = e.value(MountFind::kDirectory, false);
        entry.size = e.value(MountFind::kSize, 0u);
        out.push_back(std::move(entry));
    }
    return true;
}

MountedFileObject::~MountedFileObject() {
    close(fd_);
}

std::uint64_t MountedFileObject::Position() {
    std::lock_guard guard(lock_);
    return position_;
}

void MountedFileObject::SetPosition(std::uint64_t position) {
    std::lock_guard guard(lock_);
    // Positions past the end are accepted. Read then succeeds with zero bytes.
    position_ = position;
}

bool MountedFileObject::Read(void* buffer, DWORD size, DWORD& done) {
    done = 0;
    std::lock_guard guard(lock_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (done < size && position_ < size_) {
        const DWORD chunk = std::min<DWORD>(size - done, 1u << 20);
        instrument::Json reply;
        using instrument::request::MountRead;
        const instrument::Json request = {
            {instrument::request::kOp, MountRead::kName},
            {MountRead::kOffset, static_cast<DWORD>(position_)},
            {MountRead::kOffsetHigh, static_cast<DWORD>(position_ >> 32)},
            {MountRead::kSize, chunk}};
        if (!instrument::SendMessage(fd_, request) || !instrument::ReceiveMessage(fd_, reply)) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        if (!reply.value(instrument::request::kOk, false)) {
            SetLastError(reply.value(instrument::request::kError, ERROR_READ_FAULT));
            return false;
        }
        // The bytes follow the answer as they are.
        const DWORD got = reply.value(MountRead::kRaw, 0u);
        if (got > chunk || !ReadRaw(fd_, out + done, got)) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        done += got;
        position_ += got;
        if (got < chunk) {
            break; // the end of the file
        }
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool MountedFileObject::Write(const void*, DWORD, DWORD& done) {
    done = 0;
    SetLastError(ERROR_ACCESS_DENIED); // opened for reading only
    return false;
}

bool MountedFileObject::Flush() {
    // Write accepts nothing, so there is nothing to flush.
    return true;
}

} // namespace ce_internal
