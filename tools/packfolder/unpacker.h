// The folder unpacker's run over the entries of a packed folder: a pool of workers decompresses
// them into temporary files beside their targets (or into new folders made under temporary
// names), then every file is made durable and renamed into place (a new folder as a whole);
// what the run did is undone unless it commits.
#pragma once

#include "ce/kernel.h"
#include "ce/sync.h"
#include "tools/packfolder/flusher.h"
#include "tools/packfolder/pack_format.h"
#include "tools/packfolder/placements.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace packfolder {

class Unpacker {
  public:
    // Files decompressed at once, each by a thread of its own.
    static constexpr std::size_t kWorkers = 4;
    // Files smaller than this cost more in the file system than to decompress: workers that
    // place them at once only wait for each other there.
    static constexpr std::uint64_t kWorthAWorker = 64 * 1024;

    // The workers for entries: one, and one more for each file worth a worker, at most kWorkers.
    static std::size_t WorkersFor(const std::vector<Entry>& entries);
    // Files of this size and more are flushed on their own as soon as they are written.
    static constexpr std::uint64_t kFlushedAlone = 1 << 20;

    Unpacker() { InitializeCriticalSection(&lock_); }
    ~Unpacker() {
        flusher_.Finish(ignored_); // no file may be open while the run is undone
        placements_.Undo();
        DeleteCriticalSection(&lock_);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // The first missing folders on the way to the targets, for CheckTargets to note and
    // RemoveLeftovers to clear beside.
    NewFolders& FoldersToMake() { return placements_.FoldersToMake(); }

    // Decompresses every entry into a new temporary file beside its target, up to kWorkers
    // entries at once (WorkersFor), each worker reading input through a handle of its own.
    // 0 when all are written, else the exit code of the first failure with message; no entry is
    // begun after a failure.
    int PrepareAll(const std::u16string& input, std::uint64_t inputSize,
                   const std::vector<Entry>& entries, std::string& message);

    // Makes every prepared file durable, renames each into place, moving a file it replaces
    // aside first, then makes the new names durable. The folders that got files are flushed
    // once before the renames and once after, so that the cost of the flushes does not grow
    // with the number of small files.
    bool Place(std::string& message);

    // Ends the run: drops the replaced files and flushes the folders they were in. False when
    // one of them could not be removed or a folder not flushed.
    bool Commit(std::string& message) { return placements_.Commit(message); }

  private:
    struct Worker {
        Unpacker* unpacker = nullptr;
        HANDLE input = INVALID_HANDLE_VALUE;
        std::uint64_t size = 0;
        HANDLE thread = nullptr;
    };

    // A worker: takes the next entry nobody has taken until none is left or one has failed.
    static DWORD Work(LPVOID parameter);

    // Decompresses entry index into file and closes it. A large one is flushed first, through
    // the flusher while entries are left (its data is on its way to the disk while the next
    // files are decompressed), else here.
    void Write(Source& source, Extractor& extractor, std::size_t index, HANDLE file);

    // Keeps the first failure of the run (under lock_).
    void Fail(int code, const std::string& message);

    Placements placements_;
    Flusher flusher_;
    std::string ignored_;
    // What the workers share, under lock_: the entries, the next one to take, the first failure.
    CRITICAL_SECTION lock_;
    const std::vector<Entry>* entries_ = nullptr;
    std::size_t next_ = 0;
    int code_ = 0;
    std::string failure_;
};

} // namespace packfolder
