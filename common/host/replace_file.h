// Putting a file that was written beside its target under a temporary name in place of the
// target, so that a cut power leaves either the old file or the new one, whole: the data are
// flushed before the rename and the folder after it. The host side's state files, flash
// images and tool outputs all go through here.
#pragma once

#include "host/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace host {

// Flushes `temp` (written and closed by the caller, in the same folder as `target`), renames it
// over `target` and flushes the folder. On failure the error (also left in errno) of the step
// that failed; `temp` is then left to the caller, as a failed rename leaves it.
inline std::error_code ReplaceFile(const std::filesystem::path& temp,
                                   const std::filesystem::path& target) {
    int error = 0;
    {
        UniqueFd file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file || ::fsync(file.Get()) != 0) {
            error = errno;
        }
    }
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) {
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::fsync(dir.Get()) != 0) {
            error = errno;
        }
    }
    errno = error;
    return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

} // namespace host
