// What a process knows of the large folders below a device root: for each, its entries by
// case-folded name (for case-insensitive lookups) and the bytes of its regular files (for the
// room on a volume), so that neither needs the whole folder read again for every file.
//
// Several processes change the same folders, so what is kept is only used while it is known to
// be current: every kept folder is watched with inotify (one instance per process), and before
// each answer the queued events are applied, each by looking at the one entry it names again.
// The kernel queues an event before the call that made the change returns, so a change that
// happened before a question is always seen by it. When the queue overflowed, or a kept folder
// was moved or removed, what is kept of it is dropped and read again when asked for. Folders
// are known by device and inode, so a path that now names another folder never reaches the
// old one's entries.
//
// A process keeps folders from the first one of at least kIndexedFolderMin entries on; then it
// keeps every folder it reads (so that a volume walk beside a large folder reads nothing
// again). Until then folders are read whenever asked about (that is cheap for small ones), and
// no inotify instance is made for a process that never meets a large folder. Without inotify (no
// instance or watch to be had) every folder is read each time, as small ones are. Safe to use from
// several threads; a child made by fork without exec starts afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace instrument {

// The fewest entries of the first folder a process keeps.
inline constexpr std::size_t kIndexedFolderMin = 128;

// The name of an entry of folder whose case-folded UTF-16 form is folded: the first such name in
// byte order; at the device root (atRoot) the instrument's state folder is never found. False
// when there is none or the folder cannot be read.
bool FindFoldedEntry(const std::filesystem::path& folder, std::u16string_view folded, bool atRoot,
                     std::string& match);

// The bytes the regular files directly in folder take (their sizes) and the names of its
// subfolders (symbolic links are neither). False when folder cannot be read.
bool SummariseFolder(const std::filesystem::path& folder, std::uint64_t& regularBytes,
                     std::vector<std::string>& subfolders);

// The bytes the regular files below folder take (their sizes), folder by folder without
// following symbolic links, leaving out the folders besides and what they hold (a folder that
// cannot be read takes nothing). A walk that met kept folders only is kept as well: asked again
// while none of them gained, lost or changed a subfolder and folder still names the same one,
// the answer is the sum of what the kept folders hold now, which the queued events keep
// current whoever changed them: no folder is looked at again. False when folder names no folder.
// mark: SyncMark() taken when the question began; when the index was brought up to date by
// this thread since (resolving the folder's path does), it is not brought up to date again.
bool BytesBelow(const std::filesystem::path& folder,
                const std::vector<std::filesystem::path>& besides, std::uint64_t& bytes,
                std::optional<std::uint64_t> mark = std::nullopt);

// A mark of how often this thread brought the index up to date (each lookup does first).
std::uint64_t SyncMark();

// What a kept folder holds under a name: nothing, or the exact name, or else the first name in
// byte order whose case-folded form is the same (exact false), and the kind of the exact one.
struct KeptEntry {
    enum class Kind { Regular, Folder, Other };
    bool found = false;
    bool exact = false;
    std::string match;
    Kind kind = Kind::Other; // with exact only; Other may be a symbolic link
};

// Keeps the folders of chain, a device root and each folder below the one before, as the way
// to the folder that the CE path names (its components exactly the names on the way, each a
// folder and none a symbolic link); nothing is kept until the process keeps folders at all.
void KeepResolvedFolder(std::u16string path, const std::vector<std::filesystem::path>& chain);

// While every folder on the way kept for the CE folder path below root is still kept (none of
// them moved or removed: the same names still lead to the same folders), folder receives it
// and entry what it holds now under name (foldedName: its case-folded form; atRoot: the folder
// is the root, whose state folder is never found); false when none is kept: the path is then
// resolved afresh.
bool FindInResolvedFolder(const std::filesystem::path& root, std::u16string_view path,
                          const std::string& name, std::u16string_view foldedName, bool atRoot,
                          std::filesystem::path& folder, KeptEntry& entry);

// The case-folded form of a name (instrument::FoldCase on every unit).
std::u16string FoldName(std::u16string_view name);

// How many folders this process keeps now (for tests).
std::size_t IndexedFolderCount();

} // namespace instrument
