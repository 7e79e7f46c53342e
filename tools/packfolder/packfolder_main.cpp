// The folder unpacker of the instrument, "\\Windows\\packfolder.exe". Command line:
//   /up FILE    place every file of the packed folder FILE at the CE path stored for it
//
// Nothing is written before the whole index is read and every stored path is checked, so an
// archive with one bad entry places nothing. Each file is then decompressed into a temporary
// file in its target folder, several files at once (a large one is flushed on a thread of its
// own while the next are decompressed); only when all of them are complete and flushed to the
// disk (each folder that got files flushed once) are they renamed into place, and the renames
// are flushed before the run reports success: no file is ever half-written under its final
// name, nor lost by a power cut once the run has reported success. A folder that is not there
// yet is made under a temporary name instead, its files are written in it under their own
// names, and the folder is renamed into place as a whole: one rename for all its files. On any
// failure (a flush included) everything this run made (temporary files and folders, folders,
// replaced files) is undone, one line goes to stderr and the exit code is not 0:
//   1 bad command line, 3 input cannot be read, 4 damaged packed folder, 5 refused entry path,
//   6 the files could not be placed.
#include "ce/kernel.h"
#include "ce/storage.h"
#include "ce/sync.h"
#include "ce/winmain.h"
#include "tools/packfolder/ce_file_io.h"
#include "tools/packfolder/exit_codes.h"
#include "tools/packfolder/pack_format.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using packfolder::kExitDamaged;
using packfolder::kExitInput;
using packfolder::kExitPlace;
using packfolder::kExitUsage;

std::string Utf8(const std::u16string& text) {
    if (text.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return packfolder::Printable(out);
}

int Refuse(int code, const std::string& message) {
    std::fprintf(stderr, "packfolder: %s\n", message.c_str());
    return code;
}

std::u16string FolderOf(const std::u16string& path) {
    return path.substr(0, path.rfind(u'\\'));
}

bool Exists(const std::u16string& path, bool* isFolder = nullptr) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if (isFolder != nullptr) {
        *isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    return true;
}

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
    bool Hand(HANDLE file, const std::u16string& target, std::string& message) {
        Job& job = jobs_[next_++ % kFlushes];
        Collect(job);
        if (!NoneFailed(message)) {
            CloseHandle(file);
            return false;
        }
        job.file = file;
        job.target = target;
        job.error = 0;
        job.thread = CreateThread(nullptr, 0, &Flusher::Run, &job, 0, nullptr);
        if (job.thread == nullptr) {
            Run(&job); // no thread to spare: flush here
            Collect(job);
            return NoneFailed(message);
        }
        return true;
    }

    // Waits for every flush under way. False with message when a flush failed.
    bool Finish(std::string& message) {
        Wait();
        return NoneFailed(message);
    }

  private:
    struct Job {
        HANDLE file = INVALID_HANDLE_VALUE;
        std::u16string target;
        DWORD error = 0;
        HANDLE thread = nullptr;
    };

    static DWORD Run(LPVOID parameter) {
        auto* job = static_cast<Job*>(parameter);
        if (!FlushFileBuffers(job->file)) {
            job->error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        }
        CloseHandle(job->file);
        return 0;
    }

    // Waits for job's flush, if one runs, and keeps the first failure seen.
    void Collect(Job& job) {
        if (job.thread != nullptr) {
            WaitForSingleObject(job.thread, INFINITE);
            CloseHandle(job.thread);
            job.thread = nullptr;
        }
        if (job.error != 0 && failure_.empty()) {
            failure_ = "\"" + Utf8(job.target) + "\": cannot write (error " +
                       std::to_string(job.error) + ")";
        }
        job.error = 0;
    }

    void Wait() {
        for (Job& job : jobs_) {
            Collect(job);
        }
    }

    // True when no flush has failed; else false with the first failure in message.
    bool NoneFailed(std::string& message) const {
        if (failure_.empty()) {
            return true;
        }
        message = failure_;
        return false;
    }

    Job jobs_[kFlushes];
    std::size_t next_ = 0;
    std::string failure_;
};

struct Placement {
    std::u16string target;
    std::u16string temp;  // the new contents while they are not yet in place
    std::u16string aside; // the replaced file while the run can still be undone
    bool placed = false;
    bool inNewFolder = false; // written under its own name in a new folder, placed with it
};

// A folder the run makes, the first missing one on the way to some targets: it is made under a
// temporary name beside where it belongs (once the first file needs it), and renamed into place
// after every file in it is written and flushed.
struct NewFolder {
    std::u16string target;
    std::u16string temp; // empty until it is made
    bool placed = false;
};

class Unpacker {
  public:
    // Files decompressed at once, each by a thread of its own.
    static constexpr std::size_t kWorkers = 4;
    // Files of this size and more are flushed on their own as soon as they are written.
    static constexpr std::uint64_t kFlushedAlone = 1 << 20;

    Unpacker() { InitializeCriticalSection(&lock_); }
    ~Unpacker() {
        flusher_.Finish(ignored_); // no file may be open while the run is undone
        Undo();
        DeleteCriticalSection(&lock_);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Folders missing on the way to every target, refused when a target is a folder or a
    // folder on the way is a file. Each folder on the way is looked at once, and a target
    // only when its folder is there (in a folder still to be made there is nothing).
    bool CheckTargets(const std::vector<packfolder::Entry>& entries, std::string& message) {
        std::unordered_map<std::u16string, bool> folderExists; // by folded path
        for (const auto& entry : entries) {
            bool folder = false;
            bool wayExists = true;
            for (std::size_t cut = entry.cePath.find(u'\\', 1); cut != std::u16string::npos;
                 cut = entry.cePath.find(u'\\', cut + 1)) {
                std::u16string prefix = entry.cePath.substr(0, cut);
                auto [known, added] =
                    folderExists.try_emplace(packfolder::FoldedName(prefix), false);
                if (added) {
                    known->second = Exists(prefix, &folder);
                    if (known->second && !folder) {
                        message = "\"" + Utf8(prefix) + "\" is a file, not a folder";
                        return false;
                    }
                }
                if (!known->second) {
                    wayExists = false; // the rest of the way is created
                    if (added) {
                        NoteNewFolder(prefix);
                    }
                    break;
                }
            }
            if (wayExists && Exists(entry.cePath, &folder) && folder) {
                message = "\"" + Utf8(entry.cePath) + "\" is a folder";
                return false;
            }
            // The temporary name lives beside the target and must fit a path as well.
            if (!packfolder::LeavesRoomToUnpack(entry.cePath)) {
                message = "\"" + Utf8(entry.cePath) + "\": path too long for unpacking";
                return false;
            }
        }
        DropNewFoldersTooLong(entries);
        return true;
    }

    // Adds up the stored sizes per target volume and refuses when they exceed the room left
    // on it, before anything is written. Volumes are mounted at folders of the root: a target
    // below an existing folder of the root counts against that folder's volume, any other
    // against the root's. Files replaced stay aside until the end, so they free nothing.
    bool CheckRoom(const std::vector<packfolder::Entry>& entries, std::string& message) {
        struct Need {
            std::u16string folder;
            std::uint64_t bytes = 0;
        };
        std::vector<Need> needs;
        std::unordered_map<std::u16string, std::u16string> volumeFolder; // by folded first folder
        for (const auto& entry : entries) {
            const std::size_t cut = entry.cePath.find(u'\\', 1);
            std::u16string folder = u"\\";
            if (cut != std::u16string::npos) {
                const std::u16string first = entry.cePath.substr(0, cut);
                auto [known, added] =
                    volumeFolder.try_emplace(packfolder::FoldedName(first), folder);
                bool isFolder = false;
                if (added && Exists(first, &isFolder) && isFolder) {
                    known->second = first;
                }
                folder = known->second;
            }
            auto it = std::find_if(needs.begin(), needs.end(), [&](const Need& n) {
                return packfolder::SameName(n.folder, folder);
            });
            if (it == needs.end()) {
                needs.push_back({folder, 0});
                it = needs.end() - 1;
            }
            it->bytes = entry.size > ~std::uint64_t{0} - it->bytes ? ~std::uint64_t{0}
                                                                   : it->bytes + entry.size;
        }
        for (const auto& need : needs) {
            ULARGE_INTEGER available{};
            if (!GetDiskFreeSpaceExW(need.folder.c_str(), &available, nullptr, nullptr)) {
                continue; // a volume that does not answer fails the writes themselves
            }
            if (need.bytes > available.QuadPart) {
                message = "not enough room on \"" + Utf8(need.folder) +
                          "\": " + std::to_string(need.bytes) + " bytes to place, " +
                          std::to_string(available.QuadPart) + " free";
                return false;
            }
        }
        return true;
    }

    // Removes the temporary files and folders ("~pf*.tmp", a folder with all in it) an
    // earlier, killed run left in the existing target folders and in those the new folders go
    // in. Files and folders of other names are never touched.
    void RemoveLeftovers(const std::vector<packfolder::Entry>& entries) {
        std::vector<std::u16string> folders;
        for (const auto& entry : entries) {
            folders.push_back(FolderOf(entry.cePath));
        }
        for (const auto& folder : newFolders_) {
            folders.push_back(FolderOf(folder.target));
        }
        std::unordered_set<std::u16string> done; // by folded path
        for (const auto& folder : folders) {
            if (!done.insert(packfolder::FoldedName(folder)).second) {
                continue;
            }
            const std::u16string pattern = folder + u"\\~pf*.tmp";
            WIN32_FIND_DATAW found{};
            HANDLE search = FindFirstFileW(pattern.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) {
                continue;
            }
            std::vector<std::u16string> stale;
            do {
                if (packfolder::IsTemporaryName(found.cFileName)) {
                    stale.push_back(folder + u"\\" + found.cFileName);
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
            for (const auto& path : stale) {
                RemoveAll(path);
            }
        }
    }

    // Takes away the file or the folder with everything in it at path.
    static void RemoveAll(const std::u16string& path) {
        bool folder = false;
        if (!Exists(path, &folder)) {
            return;
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!folder) {
            DeleteFileW(path.c_str());
            return;
        }
        const std::u16string pattern = path + u"\\*";
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        std::vector<std::u16string> inside;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string name = found.cFileName;
                if (name != u"." && name != u"..") {
                    inside.push_back(path + u"\\" + name);
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        for (const auto& item : inside) {
            RemoveAll(item);
        }
        RemoveDirectoryW(path.c_str());
    }

    // Decompresses every entry into a new temporary file beside its target, kWorkers entries at
    // once, each worker reading input through a handle of its own.
    // 0 when all are written, else the exit code of the first failure with message; no entry is
    // begun after a failure.
    int PrepareAll(const std::u16string& input, std::uint64_t inputSize,
                   const std::vector<packfolder::Entry>& entries, std::string& message) {
        entries_ = &entries;
        placements_.assign(entries.size(), Placement{});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            placements_[i].inNewFolder = NewFolderOf(entries[i].cePath) != nullptr;
        }
        Worker workers[kWorkers];
        for (Worker& w : workers) {
            w.unpacker = this;
            w.input = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (w.input == INVALID_HANDLE_VALUE) {
                const DWORD e = GetLastError();
                EnterCriticalSection(&lock_);
                Fail(kExitInput, "cannot open (error " + std::to_string(e) + ")");
                LeaveCriticalSection(&lock_);
                break;
            }
            w.size = inputSize;
            w.thread = CreateThread(nullptr, 0, &Unpacker::Work, &w, 0, nullptr);
            if (w.thread == nullptr) {
                Work(&w); // no thread to spare: this one works
            }
        }
        for (Worker& w : workers) {
            if (w.thread != nullptr) {
                WaitForSingleObject(w.thread, INFINITE);
                CloseHandle(w.thread);
            }
            if (w.input != INVALID_HANDLE_VALUE) {
                CloseHandle(w.input);
            }
        }
        if (code_ != 0) {
            message = failure_;
        }
        return code_;
    }

    // Makes every prepared file durable, renames each into place, moving a file it replaces
    // aside first, then makes the new names durable. The folders that got files are flushed
    // once before the renames and once after, so that the cost of the flushes does not grow
    // with the number of small files.
    bool Place(std::string& message) {
        const std::vector<std::u16string> folders = FoldersWritten();
        if (!flusher_.Finish(message) || !FlushFolders(folders, message)) {
            return false;
        }
        for (auto& folder : newFolders_) {
            if (folder.temp.empty()) {
                continue; // no file needed it
            }
            if (!MoveFileW(folder.temp.c_str(), folder.target.c_str())) {
                return Failed(folder.target, "cannot place", message);
            }
            folder.placed = true;
        }
        for (auto& p : placements_) {
            if (p.inNewFolder) {
                continue; // placed with its folder
            }
            bool moved = MoveFileW(p.temp.c_str(), p.target.c_str()) != FALSE;
            if (!moved && GetLastError() == ERROR_ALREADY_EXISTS) {
                if (!MoveAside(p)) {
                    return Failed(p.target, "cannot replace", message);
                }
                moved = MoveFileW(p.temp.c_str(), p.target.c_str()) != FALSE;
            }
            if (!moved) {
                return Failed(p.target, "cannot place", message);
            }
            p.placed = true;
        }
        return FlushFolders(FoldersWritten(), message);
    }

    // Ends the run: drops the replaced files and flushes the folders they were in, so that a
    // power cut after the run does not bring them back as strays beside the new files. False
    // when one of them could not be removed.
    bool Commit(std::string& message) {
        bool ok = true;
        std::vector<std::u16string> folders;
        for (auto& p : placements_) {
            if (!p.aside.empty()) {
                SetFileAttributesW(p.aside.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (!DeleteFileW(p.aside.c_str())) {
                    message = "\"" + Utf8(p.aside) + "\": replaced file not removed (error " +
                              std::to_string(GetLastError()) + ")";
                    ok = false;
                }
                const std::u16string folder = FolderOf(p.aside);
                if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                    folders.push_back(folder);
                }
            }
        }
        placements_.clear();
        createdFolders_.clear();
        newFolders_.clear();
        newFolderIndex_.clear();
        std::string flushFailure;
        if (!FlushFolders(folders, flushFailure) && ok) {
            message = flushFailure;
            ok = false;
        }
        return ok;
    }

  private:
    struct Worker {
        Unpacker* unpacker = nullptr;
        HANDLE input = INVALID_HANDLE_VALUE;
        std::uint64_t size = 0;
        HANDLE thread = nullptr;
    };

    // A worker: takes the next entry nobody has taken until none is left or one has failed.
    static DWORD Work(LPVOID parameter) {
        auto* w = static_cast<Worker*>(parameter);
        Unpacker& u = *w->unpacker;
        packfolder::CeFileSource source(w->input, w->size);
        packfolder::Extractor extractor;
        for (;;) {
            EnterCriticalSection(&u.lock_);
            if (u.code_ != 0 || u.next_ >= u.entries_->size()) {
                LeaveCriticalSection(&u.lock_);
                return 0;
            }
            const std::size_t index = u.next_++;
            HANDLE file = u.CreateTemporary(index);
            LeaveCriticalSection(&u.lock_);
            if (file == INVALID_HANDLE_VALUE) {
                return 0;
            }
            u.Write(source, extractor, index, file);
        }
    }

    // Makes the folders on the way to entry index and its temporary file (under lock_).
    HANDLE CreateTemporary(std::size_t index) {
        const packfolder::Entry& entry = (*entries_)[index];
        const std::u16string folder = FolderOf(entry.cePath);
        std::string message;
        if (!CreateFolders(folder, message)) {
            Fail(kExitPlace, message);
            return INVALID_HANDLE_VALUE;
        }
        Placement& p = placements_[index];
        p.target = entry.cePath;
        if (p.inNewFolder) {
            const std::u16string path = Now(entry.cePath);
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                Fail(kExitPlace, "cannot create \"" + Utf8(entry.cePath) + "\" (error " +
                                     std::to_string(GetLastError()) + ")");
            } else {
                p.temp = path;
            }
            return file;
        }
        HANDLE file = CreateUnique(folder, u".tmp", p.temp);
        if (file == INVALID_HANDLE_VALUE) {
            Fail(kExitPlace, "cannot create a file in \"" + Utf8(folder.empty() ? u"\\" : folder) +
                                 "\" (error " + std::to_string(GetLastError()) + ")");
        }
        return file;
    }

    // Decompresses entry index into file and closes it, a large one through the flusher: its
    // data is on its way to the disk while the next files are decompressed.
    void Write(packfolder::Source& source, packfolder::Extractor& extractor, std::size_t index,
               HANDLE file) {
        const packfolder::Entry& entry = (*entries_)[index];
        packfolder::CeFileSink sink(file);
        packfolder::Error error;
        const bool written = extractor.Extract(source, entry, index, sink, error);
        if (written && entry.size >= kFlushedAlone) {
            EnterCriticalSection(&lock_);
            std::string message;
            if (!flusher_.Hand(file, entry.cePath, message)) {
                Fail(kExitPlace, message);
            }
            LeaveCriticalSection(&lock_);
            return;
        }
        const bool closed = CloseHandle(file) != FALSE;
        const DWORD closeError = closed ? 0 : GetLastError();
        if (written && closed) {
            return;
        }
        EnterCriticalSection(&lock_);
        if (!written && error.fault != packfolder::Fault::Sink) {
            Fail(error.fault == packfolder::Fault::Read ? kExitInput : kExitDamaged, error.message);
        } else {
            Fail(kExitPlace, "\"" + Utf8(entry.cePath) + "\": cannot write (error " +
                                 std::to_string(written ? closeError : sink.error) + ")");
        }
        LeaveCriticalSection(&lock_);
    }

    // The folders a name is put in: each that gets a file, and those the created ones are in.
    std::vector<std::u16string> FoldersWritten() const {
        std::vector<std::u16string> folders;
        std::unordered_set<std::u16string> seen; // by folded path
        auto add = [&](const std::u16string& folder) {
            const std::u16string path = folder.empty() ? u"\\" : Now(folder);
            if (seen.insert(packfolder::FoldedName(path)).second) {
                folders.push_back(path);
            }
        };
        for (const auto& folder : createdFolders_) {
            add(FolderOf(folder));
        }
        for (const auto& p : placements_) {
            add(FolderOf(p.target));
        }
        return folders;
    }

    // Flushes each of folders: what was written in them, the names and the files' contents, is
    // then on the disk. False with message for the first that cannot be flushed.
    static bool FlushFolders(const std::vector<std::u16string>& folders, std::string& message) {
        for (const auto& folder : folders) {
            HANDLE handle = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            const bool flushed = handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
            const DWORD error = GetLastError();
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
            if (!flushed) {
                message = "\"" + Utf8(folder) + "\": cannot write (error " +
                          std::to_string(error != 0 ? error : ERROR_WRITE_FAULT) + ")";
                return false;
            }
        }
        return true;
    }

    // Keeps the first failure of the run (under lock_).
    void Fail(int code, const std::string& message) {
        if (code_ == 0) {
            code_ = code;
            failure_ = message;
        }
    }

    bool Failed(const std::u16string& target, const char* what, std::string& message) {
        message = std::string(what) + " \"" + Utf8(target) + "\" (error " +
                  std::to_string(GetLastError()) + ")";
        return false;
    }

    bool CreateFolders(const std::u16string& folder, std::string& message) {
        for (std::size_t cut = folder.find(u'\\', 1);; cut = folder.find(u'\\', cut + 1)) {
            std::u16string prefix = folder.substr(0, cut);
            if (prefix.empty()) {
                return true; // the root
            }
            // A new folder is made under its temporary name even when its place got filled
            // meanwhile: its files are never written in a folder that is already there.
            NewFolder* made = nullptr;
            if (knownFolders_.insert(packfolder::FoldedName(prefix)).second &&
                ((made = NewFolderAt(prefix)) != nullptr || !Exists(Now(prefix)))) {
                if (made != nullptr ? !CreateTemporaryFolder(*made)
                                    : !CreateDirectoryW(Now(prefix).c_str(), nullptr)) {
                    knownFolders_.erase(packfolder::FoldedName(prefix));
                    message = "cannot create the folder \"" + Utf8(prefix) + "\" (error " +
                              std::to_string(GetLastError()) + ")";
                    return false;
                }
                createdFolders_.push_back(prefix);
            }
            if (cut == std::u16string::npos) {
                return true;
            }
        }
    }

    HANDLE CreateUnique(const std::u16string& folder, const char16_t* extension,
                        std::u16string& name) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            WCHAR buffer[MAX_PATH];
            if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u%s", folder.c_str(),
                           GetCurrentProcessId(), counter_++, extension) < 0) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return INVALID_HANDLE_VALUE;
            }
            HANDLE file = CreateFileW(buffer, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                name = buffer;
                return file;
            }
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
                return INVALID_HANDLE_VALUE;
            }
        }
        return INVALID_HANDLE_VALUE;
    }

    // Notes prefix, missing on the way to a target, as a folder to make under a temporary name;
    // not a folder of the root, which may be where a volume belongs: its files are written
    // where they go, so that they count against that volume.
    void NoteNewFolder(const std::u16string& prefix) {
        if (prefix.rfind(u'\\') == 0) {
            return;
        }
        newFolderIndex_.emplace(packfolder::FoldedName(prefix), newFolders_.size());
        newFolders_.push_back({prefix, {}, false});
    }

    // Keeps a new folder's files in it only when each path below it still fits with the
    // folder's temporary name in place of its own; the files of the others get temporary
    // names of their own.
    void DropNewFoldersTooLong(const std::vector<packfolder::Entry>& entries) {
        for (const auto& entry : entries) {
            const NewFolder* folder = NewFolderOf(entry.cePath);
            if (folder == nullptr) {
                continue;
            }
            const std::size_t name = folder->target.size() - folder->target.rfind(u'\\') - 1;
            const std::size_t longer =
                packfolder::kTempNameUnits > name ? packfolder::kTempNameUnits - name : 0;
            if (entry.cePath.size() + longer > packfolder::kMaxPathUnits) {
                newFolderIndex_.erase(packfolder::FoldedName(folder->target));
            }
        }
    }

    // The new folder whose final path is exactly folder, else null.
    NewFolder* NewFolderAt(const std::u16string& folder) {
        auto it = newFolderIndex_.find(packfolder::FoldedName(folder));
        return it == newFolderIndex_.end() ? nullptr : &newFolders_[it->second];
    }

    // The new folder that path lies in (or is), else null.
    const NewFolder* NewFolderOf(const std::u16string& path) const {
        if (newFolders_.empty()) {
            return nullptr;
        }
        for (std::size_t cut = path.find(u'\\', 1);; cut = path.find(u'\\', cut + 1)) {
            auto it = newFolderIndex_.find(packfolder::FoldedName(path.substr(0, cut)));
            if (it != newFolderIndex_.end()) {
                return &newFolders_[it->second];
            }
            if (cut == std::u16string::npos) {
                return nullptr;
            }
        }
    }

    // Where the final path `path` is now: in its new folder's temporary place until that folder
    // is placed.
    std::u16string Now(const std::u16string& path) const {
        const NewFolder* folder = NewFolderOf(path);
        if (folder == nullptr || folder->placed || folder->temp.empty()) {
            return path;
        }
        return folder->temp + path.substr(folder->target.size());
    }

    // Makes the new folder under a free temporary name beside its place.
    bool CreateTemporaryFolder(NewFolder& folder) {
        const std::u16string parent = FolderOf(folder.target);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            WCHAR buffer[MAX_PATH];
            if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u.tmp", parent.c_str(),
                           GetCurrentProcessId(), counter_++) < 0) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return false;
            }
            if (CreateDirectoryW(buffer, nullptr)) {
                folder.temp = buffer;
                return true;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
                return false;
            }
        }
        return false;
    }

    // Moves the file at p.target to a free name beside it.
    bool MoveAside(Placement& p) {
        const std::u16string folder = FolderOf(p.target);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            WCHAR buffer[MAX_PATH];
            if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u.old", folder.c_str(),
                           GetCurrentProcessId(), counter_++) < 0) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return false;
            }
            if (MoveFileW(p.target.c_str(), buffer)) {
                p.aside = buffer;
                return true;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
                return false;
            }
        }
        return false;
    }

    // Takes back everything the run did, newest first.
    void Undo() {
        for (auto it = placements_.rbegin(); it != placements_.rend(); ++it) {
            if (it->temp.empty()) {
                continue; // not begun
            }
            DeleteFileW((it->inNewFolder ? Now(it->target)
                         : it->placed    ? it->target
                                         : it->temp)
                            .c_str());
            if (!it->aside.empty()) {
                MoveFileW(it->aside.c_str(), it->target.c_str());
            }
        }
        placements_.clear();
        for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) {
            RemoveDirectoryW(Now(*it).c_str());
        }
        createdFolders_.clear();
        knownFolders_.clear();
        newFolders_.clear();
        newFolderIndex_.clear();
    }

    std::vector<Placement> placements_;
    // The folders this run made, by their final paths (Now tells where each is meanwhile).
    std::vector<std::u16string> createdFolders_;
    // The first missing folders on the way to targets, and their indices by folded path. Fixed
    // before the workers start; made and placed under lock_.
    std::vector<NewFolder> newFolders_;
    std::unordered_map<std::u16string, std::size_t> newFolderIndex_;
    // Folders of this run's targets known to be there (made or found), by folded path.
    std::unordered_set<std::u16string> knownFolders_;
    unsigned counter_ = 0;
    Flusher flusher_;
    std::string ignored_;
    // What the workers share, under lock_: the entries, the next one to take, the first failure.
    CRITICAL_SECTION lock_;
    const std::vector<packfolder::Entry>* entries_ = nullptr;
    std::size_t next_ = 0;
    int code_ = 0;
    std::string failure_;
};

// "/up FILE" (also "-up", any case); the path is the rest of the line.
bool ParseCommandLine(const std::u16string& line, std::u16string& input) {
    if (line.size() < 5 || (line[0] != u'/' && line[0] != u'-') ||
        (line[1] != u'u' && line[1] != u'U') || (line[2] != u'p' && line[2] != u'P') ||
        line[3] != u' ') {
        return false;
    }
    input = line.substr(4);
    while (!input.empty() && input.back() == u' ') {
        input.pop_back();
    }
    if (input.size() >= 2 && input.front() == u'"' && input.back() == u'"') {
        input = input.substr(1, input.size() - 2);
    }
    return !input.empty();
}

int Run(const std::u16string& input) {
    const std::string name = Utf8(input);
    HANDLE file = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Refuse(kExitInput,
                      name + ": cannot open (error " + std::to_string(GetLastError()) + ")");
    }
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        DWORD e = GetLastError();
        CloseHandle(file);
        return Refuse(kExitInput, name + ": cannot read (error " + std::to_string(e) + ")");
    }
    packfolder::CeFileSource source(file, (static_cast<std::uint64_t>(high) << 32) | low);
    packfolder::Reader reader(source);
    packfolder::Error error;
    if (!reader.Open(error)) {
        CloseHandle(file);
        return Refuse(packfolder::OpenFaultExitCode(error.fault), name + ": " + error.message);
    }
    Unpacker unpacker;
    std::string message;
    if (!unpacker.CheckTargets(reader.Entries(), message)) {
        CloseHandle(file);
        return Refuse(kExitPlace, name + ": " + message);
    }
    if (!unpacker.CheckRoom(reader.Entries(), message)) {
        CloseHandle(file);
        return Refuse(kExitPlace, name + ": " + message);
    }
    unpacker.RemoveLeftovers(reader.Entries());
    if (int code = unpacker.PrepareAll(input, source.Size(), reader.Entries(), message);
        code != 0) {
        CloseHandle(file);
        return Refuse(code, name + ": " + message);
    }
    CloseHandle(file); // the packed folder may itself be among the files replaced
    if (!unpacker.Place(message)) {
        return Refuse(kExitPlace, name + ": " + message);
    }
    if (!unpacker.Commit(message)) {
        std::fprintf(stderr, "packfolder: %s: %s\n", name.c_str(), message.c_str());
    }
    return 0;
}

} // namespace

int WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    std::u16string input;
    if (commandLine == nullptr || !ParseCommandLine(commandLine, input)) {
        return Refuse(kExitUsage, "usage: packfolder /up FILE");
    }
    return Run(input);
}
