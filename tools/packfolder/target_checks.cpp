#include "tools/packfolder/target_checks.h"

#include "ce/kernel.h"
#include "ce/storage.h"
#include "tools/packfolder/ce_paths.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace packfolder {

namespace {

// Takes away the file or the folder with everything in it at path.
void RemoveAll(const std::u16string& path) {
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

} // namespace

bool CheckTargets(const std::vector<Entry>& entries, NewFolders& newFolders, std::string& message) {
    std::unordered_map<std::u16string, bool> folderExists; // by folded path
    for (const auto& entry : entries) {
        bool folder = false;
        bool wayExists = true;
        for (std::size_t cut = entry.cePath.find(u'\\', 1); cut != std::u16string::npos;
             cut = entry.cePath.find(u'\\', cut + 1)) {
            std::u16string prefix = entry.cePath.substr(0, cut);
            auto [known, added] = folderExists.try_emplace(FoldedName(prefix), false);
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
                    newFolders.Note(prefix);
                }
                break;
            }
        }
        if (wayExists && Exists(entry.cePath, &folder) && folder) {
            message = "\"" + Utf8(entry.cePath) + "\" is a folder";
            return false;
        }
        // The temporary name lives beside the target and must fit a path as well.
        if (!LeavesRoomToUnpack(entry.cePath)) {
            message = "\"" + Utf8(entry.cePath) + "\": path too long for unpacking";
            return false;
        }
    }
    newFolders.DropTooLong(entries);
    return true;
}

bool CheckRoom(const std::vector<Entry>& entries, std::string& message) {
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
            auto [known, added] = volumeFolder.try_emplace(FoldedName(first), folder);
            bool isFolder = false;
            if (added && Exists(first, &isFolder) && isFolder) {
                known->second = first;
            }
            folder = known->second;
        }
        auto it = std::find_if(needs.begin(), needs.end(),
                               [&](const Need& n) { return SameName(n.folder, folder); });
        if (it == needs.end()) {
            needs.push_back({folder, 0});
            it = needs.end() - 1;
        }
        it->bytes =
            entry.size > ~std::uint64_t{0} - it->bytes ? ~std::uint64_t{0} : it->bytes + entry.size;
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

void RemoveLeftovers(const std::vector<Entry>& entries, const NewFolders& newFolders) {
    std::vector<std::u16string> folders;
    for (const auto& entry : entries) {
        folders.push_back(FolderOf(entry.cePath));
    }
    for (const auto& folder : newFolders.All()) {
        folders.push_back(FolderOf(folder.target));
    }
    std::unordered_set<std::u16string> done; // by folded path
    for (const auto& folder : folders) {
        if (!done.insert(FoldedName(folder)).second) {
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
            if (IsTemporaryName(found.cFileName)) {
                stale.push_back(folder + u"\\" + found.cFileName);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
        for (const auto& path : stale) {
            RemoveAll(path);
        }
    }
}

} // namespace packfolder
