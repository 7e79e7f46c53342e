// Host files for the packaging tool: reading at an offset, writing whole buffers, and output
// written beside its target under a temporary name. Failures are thrown as Failure, with the
// one-line message the tool prints.
#pragma once

#include "host/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace mkpackage {

inline constexpr std::size_t kCopyChunk = 1 << 20;

struct Failure {
    std::string message;
};

[[noreturn]] void Throw(std::string message);

// The reason of a failed open or stat as a message gives it ("no such file").
std::string ReasonOf(int error);

// Opens a regular file for reading and takes its size.
host::UniqueFd OpenRead(const std::filesystem::path& path, std::uint64_t& size);

// Reads up to size bytes at offset; fewer only at the end of the file.
std::size_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);

void WriteAll(int fd, const void* data, std::size_t size, const std::string& name);

// What a finished output file is: its mode is 0777 (a program) or 0666 less the umask.
enum class FileMode { Program, Data };

// A file that is removed again unless it is kept.
class TempFile {
  public:
    explicit TempFile(const std::filesystem::path& beside);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.Get(); }
    const std::string& path() const { return path_; }
    // Gives the file its mode, flushes the contents to the disk and closes the file.
    void Close(FileMode mode);
    void RenameTo(const std::filesystem::path& target);

  private:
    host::UniqueFd fd_;
    std::string path_;
};

} // namespace mkpackage
