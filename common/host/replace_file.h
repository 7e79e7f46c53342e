// Putting a file that was written beside its target under a temporary name in place of the
// target, so that a cut power leaves either the old file or the new one, whole: the data are
// flushed before the rename and the folder after it. The host side's state files, flash
// images and tool outputs all go through here; a state file that is used up goes with
// RemoveFile, which flushes the folder after the removal.
#pragma once

#include "host/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace host {

// Told about the steps of a replace, for a model of the write cache: until the folder's flush
// the rename is not durable. BeforeRename comes once the data are flushed, AfterRename once the
// name is changed (whether the rename worked or not), FolderFlushed once the folder's flush
// made the new name durable.
class ReplaceSteps {
  public:
    virtual void BeforeRename(const std::filesystem::path& temp,
                              const std::filesystem::path& target) = 0;
    virtual void AfterRename() = 0;
    virtual void FolderFlushed(const std::filesystem::path& folder) = 0;

  protected:
    ~ReplaceSteps() = default;
};

// Flushes `temp` (written and closed by the caller, in the same folder as `target`), renames it
// over `target` and flushes the folder. On failure the error (also left in errno) of the step
// that failed; `temp` is then left to the caller, as a failed rename leaves it.
inline std::error_code ReplaceFile(const std::filesystem::path& temp,
                                   const std::filesystem::path& target,
                                   ReplaceSteps* steps = nullptr) {
    int error = 0;
    {
        UniqueFd file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file || ::fsync(file.Get()) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        if (steps != nullptr) {
            steps->BeforeRename(temp, target);
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            error = errno;
        }
        if (steps != nullptr) {
            steps->AfterRename();
        }
    }
    if (error == 0) {
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::fsync(dir.Get()) != 0) {
            error = errno;
        } else if (steps != nullptr) {
            steps->FolderFlushed(folder);
        }
    }
    errno = error;
    return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

// Removes `file` and flushes its folder, so that a cut power cannot bring it back. Removing a
// file that is not there is no error.
inline std::error_code RemoveFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return std::error_code(errno, std::system_category());
    }
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.Get()) != 0) {
        return std::error_code(errno, std::system_category());
    }
    return std::error_code();
}

} // namespace host
