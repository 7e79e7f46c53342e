// Writing a whole buffer to a descriptor, for the host side.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

namespace host {

// Writes all size bytes, again after an interrupted or partial write. False on an error, with
// errno telling which.
inline bool WriteAll(int fd, const void* buffer, std::size_t size) {
    const auto* data = static_cast<const char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace host
