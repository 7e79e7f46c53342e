#include "tools/mkpackage/file_io.h"

#include "host/read_at.h"
#include "host/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mkpackage {

void Throw(std::string message) {
    throw Failure{std::move(message)};
}

std::string ReasonOf(int error) {
    switch (error) {
    case ENOENT:
        return "no such file";
    case EACCES:
        return "permission denied";
    case ENOTDIR:
        return "a part of its path is not a folder";
    default:
        return std::strerror(error);
    }
}

host::UniqueFd OpenRead(const fs::path& path, std::uint64_t& size) {
    host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        Throw(path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        Throw(path.string() + ": not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

std::size_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    const ssize_t n = host_tools::ReadFullyAt(fd, offset, buffer, size);
    if (n < 0) {
        Throw(std::string("read failed: ") + std::strerror(errno));
    }
    return static_cast<std::size_t>(n);
}

void WriteAll(int fd, const void* data, std::size_t size, const std::string& name) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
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

TempFile::TempFile(const fs::path& beside) {
    std::string pattern = beside.string() + ".XXXXXX";
    // mkostemp replaces the X's in the string's own buffer, so pattern holds the real name
    // afterwards.
    fd_.Reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_) {
        Throw(beside.string() + ": cannot create a file beside it: " + std::strerror(errno));
    }
    path_ = pattern;
}

TempFile::~TempFile() {
    fd_.Reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

void TempFile::Close(FileMode mode) {
    // The temporary file was made owner-only; the output follows the umask like any other.
    // Reading the umask sets it for a moment: the tool has one thread.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 a program gets 0777 & ~022 = 0755 and data gets 0644.
    const mode_t bits = (mode == FileMode::Program ? 0777 : 0666) & ~mask;
    if (::fchmod(fd_.Get(), bits) != 0 || ::fsync(fd_.Get()) != 0) {
        // Reset closes the descriptor and may change errno, so the first error is kept before it.
        const int error = errno;
        fd_.Reset();
        Throw(path_ + ": " + std::strerror(error));
    }
    // Release gives up ownership first, so the destructor cannot close the same number again when
    // close fails.
    if (::close(fd_.Release()) != 0) {
        Throw(path_ + ": " + std::strerror(errno));
    }
}

void TempFile::RenameTo(const fs::path& target) {
    if (host::ReplaceFile(path_, target)) {
        Throw(target.string() + ": " + std::strerror(errno));
    }
    path_.clear();
}

} // namespace mkpackage
