#include "instrument/link/folder_index.h"

#include "instrument/link/cepath.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace instrument {
namespace {

namespace fs = std::filesystem;

// Every change of a folder's entries and of the sizes of its files, and the folder itself going.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_EXCL_UNLINK;

enum class Kind : std::uint8_t { Other, Regular, Folder };

struct Item {
    Kind kind = Kind::Other;
    std::uint64_t size = 0; // regular files only
};

Item ItemOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return {Kind::Regular, static_cast<std::uint64_t>(st.st_size)};
    }
    return {S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other, 0};
}

bool IsDots(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// One kept folder: its entries, by name and by folded name, and what the volume walk needs.
struct Folder {
    fs::path path;
    int watch = -1;
    // Counts every change of the subfolders of a kept folder (null while it is not kept).
    std::uint64_t* shape = nullptr;
    std::unordered_map<std::string, Item> items;
    // Names without a UTF-16 form cannot be asked for and are not here.
    std::unordered_map<std::u16string, std::vector<std::string>> byFold;
    std::set<std::string> subfolders;
    std::uint64_t regularBytes = 0;

    void Put(const std::string& name, Item item) {
        auto [it, added] = items.try_emplace(name, item);
        if (!added) {
            Forget(it->second, name);
            it->second = item;
        } else {
            std::u16string wide;
            if (Utf8ToUtf16(name, wide)) {
                byFold[FoldName(wide)].push_back(name);
            }
        }
        Count(item, name);
    }

    void Remove(const std::string& name) {
        auto it = items.find(name);
        if (it == items.end()) {
            return;
        }
        Forget(it->second, name);
        items.erase(it);
        std::u16string wide;
        if (Utf8ToUtf16(name, wide)) {
            auto names = byFold.find(FoldName(wide));
            if (names != byFold.end()) {
                std::erase(names->second, name);
                if (names->second.empty()) {
                    byFold.erase(names);
                }
            }
        }
    }

    // Looks at the entry name again. False when it cannot be looked at (the folder is then
    // no longer known).
    bool Refresh(const std::string& name) {
        struct stat st;
        if (::lstat((path / name).c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            Remove(name);
            return true;
        }
        Put(name, ItemOf(st));
        return true;
    }

  private:
    void Reshaped() {
        if (shape != nullptr) {
            ++*shape;
        }
    }
    void Count(const Item& item, const std::string& name) {
        if (item.kind == Kind::Regular) {
            regularBytes += item.size;
        } else if (item.kind == Kind::Folder) {
            subfolders.insert(name);
            Reshaped();
        }
    }
    void Forget(const Item& item, const std::string& name) {
        if (item.kind == Kind::Regular) {
            regularBytes -= item.size;
        } else if (item.kind == Kind::Folder) {
            subfolders.erase(name);
            Reshaped();
        }
    }
};

// Reads every entry of the open folder dir, with its kind and size, into folder.
bool ReadEntries(DIR* dir, Folder& folder) {
    const int fd = ::dirfd(dir);
    ::rewinddir(dir);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsDots(entry->d_name)) {
            continue;
        }
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue; // gone since the folder was read
            }
            return false;
        }
        folder.Put(entry->d_name, ItemOf(st));
        errno = 0;
    }
    return errno == 0;
}

struct FolderKey {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderKey&) const = default;
};

struct FolderKeyHash {
    std::size_t operator()(const FolderKey& key) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.inode) * 31 +
                                          static_cast<std::uint64_t>(key.device));
    }
};

// Opens folder for reading; key receives what it is. Null when it cannot be read.
DIR* OpenFolder(const fs::path& folder, FolderKey& key) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return nullptr;
    }
    struct stat st;
    if (::fstat(::dirfd(dir), &st) != 0) {
        ::closedir(dir);
        return nullptr;
    }
    key = {st.st_dev, st.st_ino};
    return dir;
}

bool KeyOf(const fs::path& folder, FolderKey& key) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    key = {st.st_dev, st.st_ino};
    return true;
}

// How many times this thread brought the index up to date.
thread_local std::uint64_t tSyncs = 0;

class Index {
  public:
    std::mutex lock;
    // Set in a child made by fork (pthread_atfork), which must not use the parent's instance.
    static inline std::atomic<bool> forked{false};

    // Applies what changed since the last question. Under lock.
    void Sync() {
        ++tSyncs;
        if (forked.exchange(false, std::memory_order_relaxed) && inotify_ >= 0) {
            // A child made by fork: the instance is shared with the parent, whose events
            // this process must not take.
            ::close(inotify_);
            inotify_ = -1;
            folders_.clear();
            byWatch_.clear();
            walks_.clear();
            resolved_.clear();
            ++shape_;
        }
        if (inotify_ < 0) {
            return;
        }
        struct Event {
            int watch;
            std::uint32_t mask;
            std::string name;
        };
        std::vector<Event> events;
        char* const buffer = buffer_;
        for (;;) {
            ssize_t n = ::read(inotify_, buffer, sizeof buffer_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // EAGAIN: nothing more queued
            }
            // Room left for another event of any name: the queue was empty when read.
            const bool drained = sizeof buffer_ - static_cast<std::size_t>(n) >=
                                 sizeof(inotify_event) + NAME_MAX + 1;
            for (ssize_t at = 0; at < n;) {
                inotify_event header;
                std::memcpy(&header, buffer + at, sizeof header);
                const char* name = buffer + at + sizeof header;
                events.push_back({header.wd, header.mask,
                                  header.len > 0 ? std::string(name, ::strnlen(name, header.len))
                                                 : std::string()});
                at += static_cast<ssize_t>(sizeof header + header.len);
            }
            if (drained) {
                break;
            }
        }
        // Folders that went first, so that no entry is looked for at a path that now names
        // something else.
        for (const Event& e : events) {
            if ((e.mask & IN_Q_OVERFLOW) != 0) {
                DropAll();
                return;
            }
            if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                Drop(e.watch, (e.mask & IN_IGNORED) == 0);
            }
        }
        // Each entry named is looked at once, for its last event: only its state now matters.
        // An entry whose last event took it away is gone without a look (a later entry of that
        // name queues an event of its own).
        std::set<std::pair<int, std::string_view>> seen;
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            const Event& e = *it;
            if (e.name.empty() || !seen.emplace(e.watch, e.name).second) {
                continue;
            }
            auto watched = byWatch_.find(e.watch);
            if (watched == byWatch_.end()) {
                continue;
            }
            auto folder = folders_.find(watched->second);
            if (folder == folders_.end()) {
                continue;
            }
            if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                folder->second->Remove(e.name);
            } else if (!folder->second->Refresh(e.name)) {
                Drop(e.watch, true);
            }
        }
    }

    Folder* Find(const FolderKey& key) {
        auto it = folders_.find(key);
        return it == folders_.end() ? nullptr : it->second.get();
    }

    // Keeps the folder open as dir (key: what fstat says of it), watched from before it is read.
    Folder* Keep(DIR* dir, const fs::path& path, const FolderKey& key) {
        if (!EnsureInstance()) {
            return nullptr;
        }
        // The watch goes on the very folder that is open, whatever its path names by now.
        const std::string self = "/proc/self/fd/" + std::to_string(::dirfd(dir));
        const int watch = ::inotify_add_watch(inotify_, self.c_str(), kWatchMask);
        if (watch < 0) {
            return nullptr;
        }
        if (byWatch_.count(watch) != 0) {
            return Find(byWatch_[watch]);
        }
        auto folder = std::make_unique<Folder>();
        folder->path = path;
        folder->watch = watch;
        if (!ReadEntries(dir, *folder)) {
            ::inotify_rm_watch(inotify_, watch);
            return nullptr;
        }
        folder->shape = &shape_;
        byWatch_[watch] = key;
        return (folders_[key] = std::move(folder)).get();
    }

    // The bytes of the regular files below top, without the folders besides and what they
    // hold. A walk of kept folders only is kept: asked again while none of its folders gained,
    // lost or changed a subfolder and none was dropped (shape_ unchanged) and top still names
    // the same folder, its bytes are summed from the kept folders, which Sync keeps current,
    // without a look at the disk. False when top cannot be read.
    bool BytesBelow(const fs::path& top, const std::vector<fs::path>& besides,
                    std::uint64_t& bytes) {
        FolderKey topKey{};
        if (!KeyOf(top, topKey)) {
            return false;
        }
        for (const Walk& walk : walks_) {
            if (walk.shape == shape_ && walk.topKey == topKey && walk.top == top &&
                walk.besides == besides && SumKept(walk.folders, bytes)) {
                return true;
            }
        }
        Walk walk{top, besides, topKey, 0, {}};
        bool allKept = true;
        bytes = 0;
        std::vector<fs::path> pending = {top};
        while (!pending.empty()) {
            const fs::path current = std::move(pending.back());
            pending.pop_back();
            const Folder* folder = Summarise(current, walk.folders);
            if (folder == nullptr) {
                allKept = false;
                continue; // a folder that cannot be read takes nothing that can be counted
            }
            bytes += folder->regularBytes;
            for (const std::string& name : folder->subfolders) {
                fs::path inner = current / name;
                if (std::find(besides.begin(), besides.end(), inner) == besides.end()) {
                    pending.push_back(std::move(inner));
                }
            }
            if (folder == &scratch_) {
                allKept = false;
            }
        }
        std::erase_if(walks_, [&](const Walk& w) { return w.top == top && w.besides == besides; });
        if (allKept) {
            walk.shape = shape_;
            walks_.push_back(std::move(walk));
        }
        return true;
    }

    // Keeps every folder of chain (a device root, then each folder below the one before) and
    // the last as what the CE path names below the root; only once folders are kept at all.
    void KeepResolved(std::u16string path, const std::vector<fs::path>& chain) {
        if (!Watching() || chain.empty()) {
            return;
        }
        Resolved resolved{chain.front(), std::move(path), chain.back(), {}};
        for (const fs::path& way : chain) {
            const Folder* folder = Summarise(way, resolved.folders);
            if (folder == nullptr || folder == &scratch_) {
                return;
            }
        }
        std::erase_if(resolved_, [&](const Resolved& r) {
            return r.root == resolved.root && r.path == resolved.path;
        });
        if (resolved_.size() >= kResolvedMax) {
            resolved_.erase(resolved_.begin());
        }
        resolved_.push_back(std::move(resolved));
    }

    // The kept folder that path names below root, while every folder on its way is still kept:
    // null when there is none. A kept folder that is moved or removed, itself or a folder above
    // it on the way, is dropped (its own or the other's event), and each name on the way is an
    // exact one, which no other entry made beside it can take over.
    const Folder* FindResolved(const fs::path& root, std::u16string_view path,
                               fs::path& host) const {
        for (const Resolved& r : resolved_) {
            if (r.path != path || r.root != root) {
                continue;
            }
            const Folder* last = nullptr;
            for (const FolderKey& key : r.folders) {
                auto it = folders_.find(key);
                if (it == folders_.end()) {
                    return nullptr;
                }
                last = it->second.get();
            }
            host = r.host;
            return last;
        }
        return nullptr;
    }

    // What folder holds now: the kept folder (its key appended to keys), else a fresh read in
    // scratch_ (kept from now on when large or once any folder is kept). Null when it cannot be
    // read.
    const Folder* Summarise(const fs::path& path, std::vector<FolderKey>& keys) {
        FolderKey key{};
        if (KeyOf(path, key)) {
            if (const Folder* kept = Find(key)) {
                keys.push_back(key);
                return kept;
            }
        }
        DIR* dir = OpenFolder(path, key);
        if (dir == nullptr) {
            return nullptr;
        }
        scratch_ = Folder{};
        scratch_.path = path;
        if (!ReadEntries(dir, scratch_)) {
            ::closedir(dir);
            return nullptr;
        }
        const Folder* result = &scratch_;
        if (scratch_.items.size() >= kIndexedFolderMin || Watching()) {
            if (const Folder* watched = Keep(dir, path, key)) {
                keys.push_back(key);
                result = watched;
            }
        }
        ::closedir(dir);
        return result;
    }

    std::size_t Count() const { return folders_.size(); }
    bool Watching() const { return inotify_ >= 0; }

  private:
    // The most folders resolved at once that are kept.
    static constexpr std::size_t kResolvedMax = 64;

    // A folder that a CE path resolved to, and the kept folders on its way from the root.
    struct Resolved {
        fs::path root;
        std::u16string path;
        fs::path host;
        std::vector<FolderKey> folders;
    };

    // A walk below a volume's folder: the kept folders it met.
    struct Walk {
        fs::path top;
        std::vector<fs::path> besides;
        FolderKey topKey;
        std::uint64_t shape;
        std::vector<FolderKey> folders;
    };

    bool SumKept(const std::vector<FolderKey>& keys, std::uint64_t& bytes) const {
        std::uint64_t sum = 0;
        for (const FolderKey& key : keys) {
            auto it = folders_.find(key);
            if (it == folders_.end()) {
                return false;
            }
            sum += it->second->regularBytes;
        }
        bytes = sum;
        return true;
    }

    bool EnsureInstance() {
        if (inotify_ >= 0) {
            return true;
        }
        if (unavailable_) {
            return false;
        }
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) {
            unavailable_ = true; // no instance to be had: every folder is read each time
            return false;
        }
        return true;
    }

    void Drop(int watch, bool removeWatch) {
        auto key = byWatch_.find(watch);
        if (key == byWatch_.end()) {
            return;
        }
        if (removeWatch) {
            ::inotify_rm_watch(inotify_, watch);
        }
        folders_.erase(key->second);
        byWatch_.erase(key);
        ++shape_;
    }

    void DropAll() {
        ::close(inotify_); // takes every watch with it
        inotify_ = -1;
        folders_.clear();
        byWatch_.clear();
        walks_.clear();
        resolved_.clear();
        ++shape_;
    }

    alignas(inotify_event) char buffer_[64 * 1024];
    int inotify_ = -1;
    bool unavailable_ = false;
    std::uint64_t shape_ = 0;
    std::vector<Walk> walks_;
    std::vector<Resolved> resolved_;
    Folder scratch_;
    std::unordered_map<FolderKey, std::unique_ptr<Folder>, FolderKeyHash> folders_;
    std::unordered_map<int, FolderKey> byWatch_;
};

Index& TheIndex() {
    static Index* index = [] {
        ::pthread_atfork(nullptr, nullptr, [] { Index::forked.store(true); });
        return new Index; // used until the process ends
    }();
    return *index;
}

bool LookupIn(const Folder& folder, std::u16string_view folded, bool atRoot, std::string& match) {
    if (atRoot && folded == FoldName(kStateFolderName)) {
        return false;
    }
    auto names = folder.byFold.find(std::u16string(folded));
    if (names == folder.byFold.end() || names->second.empty()) {
        return false;
    }
    match = *std::min_element(names->second.begin(), names->second.end());
    return true;
}

} // namespace

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) {
        c = FoldCase(c);
    }
    return folded;
}

bool FindFoldedEntry(const fs::path& folder, std::u16string_view folded, bool atRoot,
                     std::string& match) {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    index.Sync();
    FolderKey key{};
    if (KeyOf(folder, key)) {
        if (const Folder* kept = index.Find(key)) {
            return LookupIn(*kept, folded, atRoot, match);
        }
    }
    DIR* dir = OpenFolder(folder, key);
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    std::size_t entries = 0;
    std::u16string wide;
    const std::u16string stateFolder = FoldName(kStateFolderName);
    while (const dirent* entry = ::readdir(dir)) {
        if (IsDots(entry->d_name)) {
            continue;
        }
        ++entries;
        std::string_view name = entry->d_name;
        if (!Utf8ToUtf16(name, wide)) {
            continue;
        }
        std::u16string entryFolded = FoldName(wide);
        if (entryFolded != folded || (atRoot && entryFolded == stateFolder)) {
            continue;
        }
        if (!found || name < match) {
            match = name;
            found = true;
        }
    }
    if (entries >= kIndexedFolderMin || index.Watching()) {
        if (const Folder* kept = index.Keep(dir, folder, key)) {
            found = LookupIn(*kept, folded, atRoot, match);
        }
    }
    ::closedir(dir);
    return found;
}

bool SummariseFolder(const fs::path& folder, std::uint64_t& regularBytes,
                     std::vector<std::string>& subfolders) {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    index.Sync();
    FolderKey key{};
    const Folder* kept = KeyOf(folder, key) ? index.Find(key) : nullptr;
    Folder read;
    DIR* dir = nullptr;
    if (kept == nullptr) {
        dir = OpenFolder(folder, key);
        if (dir == nullptr) {
            return false;
        }
        read.path = folder;
        if (!ReadEntries(dir, read)) {
            ::closedir(dir);
            return false;
        }
        kept = &read;
        if (read.items.size() >= kIndexedFolderMin || index.Watching()) {
            if (const Folder* watched = index.Keep(dir, folder, key)) {
                kept = watched;
            }
        }
    }
    regularBytes = kept->regularBytes;
    subfolders.assign(kept->subfolders.begin(), kept->subfolders.end());
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return true;
}

std::uint64_t SyncMark() {
    return tSyncs;
}

bool BytesBelow(const fs::path& folder, const std::vector<fs::path>& besides, std::uint64_t& bytes,
                std::optional<std::uint64_t> mark) {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    if (!mark || *mark == tSyncs) {
        index.Sync();
    }
    return index.BytesBelow(folder, besides, bytes);
}

void KeepResolvedFolder(std::u16string path, const std::vector<fs::path>& chain) {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    index.Sync();
    index.KeepResolved(std::move(path), chain);
}

bool FindInResolvedFolder(const fs::path& root, std::u16string_view path, const std::string& name,
                          std::u16string_view foldedName, bool atRoot, fs::path& folder,
                          KeptEntry& entry) {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    index.Sync();
    const Folder* kept = index.FindResolved(root, path, folder);
    if (kept == nullptr) {
        return false;
    }
    entry = KeptEntry{};
    if (auto it = kept->items.find(name); it != kept->items.end()) {
        entry.found = true;
        entry.exact = true;
        entry.match = name;
        entry.kind = it->second.kind == Kind::Regular  ? KeptEntry::Kind::Regular
                     : it->second.kind == Kind::Folder ? KeptEntry::Kind::Folder
                                                       : KeptEntry::Kind::Other;
        return true;
    }
    entry.found = LookupIn(*kept, foldedName, atRoot, entry.match);
    return true;
}

std::size_t IndexedFolderCount() {
    Index& index = TheIndex();
    std::lock_guard guard(index.lock);
    index.Sync();
    return index.Count();
}

} // namespace instrument
