// What the folder unpacker makes durable: large written files, flushed and closed on threads of
// their own, and the folders that got names.
#pragma once

#include "ce/kernel.h"
#include "ce/sync.h"

#include <cstddef>
#include <string>
#include <vector>

namespace packfolder {

// Flushes large written files to the disk and closes them on threads of their own, so that their
// flushes overlap the decompression of the next files and the folders' flushes before the
// renames find little left to write; up to kFlushes flushes run at once. Only the thread that
// hands files over calls it (under the unpacker's lock); a file handed over belongs to the
// flusher until it is closed.
class Flusher {
  public:
    static constexpr std::size_t kFlushes = 64;

    Flusher() = default;
    ~Flusher() { Wait(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Takes over file, written to its end, to flush and close it, once the oldest flush under
    // way is done when kFlushes are. False with message when a flush handed over before has
    // failed; file is closed then.
    bool Hand(HANDLE file, const std::u16string& target, std::string& message);

    // Waits for every flush under way. False with message when a flush failed.
    bool Finish(std::string& message);

  private:
    struct Job {
        HANDLE file = INVALID_HANDLE_VALUE;
        std::u16string target;
        DWORD error = 0;
        HANDLE thread = nullptr;
    };

    static DWORD Run(LPVOID parameter);
    // Waits for job's flush, if one runs, and keeps the first failure seen.
    void Collect(Job& job);
    void Wait();
    // True when no flush has failed; else false with the first failure in message.
    bool NoneFailed(std::string& message) const;

    Job jobs_[kFlushes];
    std::size_t next_ = 0;
    std::string failure_;
};

// Flushes each of folders: what was written in them, the names and the files' contents, is
// then on the disk. False with message for the first that cannot be flushed.
bool FlushFolders(const std::vector<std::u16string>& folders, std::string& message);

} // namespace packfolder
