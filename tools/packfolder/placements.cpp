#include "tools/packfolder/placements.h"

#include "tools/packfolder/ce_paths.h"
#include "tools/packfolder/flusher.h"

#include <algorithm>

namespace packfolder {

void Placements::Reset(const std::vector<Entry>& entries) {
    placements_.assign(entries.size(), Placement{});
    for (std::size_t i = 0; i < entries.size(); ++i) {
        placements_[i].inNewFolder = newFolders_.Of(entries[i].cePath) != nullptr;
    }
}

HANDLE Placements::CreateTemporary(std::size_t index, const std::u16string& target,
                                   std::string& message) {
    const std::u16string folder = FolderOf(target);
    if (!CreateFolders(folder, message)) {
        return INVALID_HANDLE_VALUE;
    }
    Placement& p = placements_[index];
    p.target = target;
    if (p.inNewFolder) {
        const std::u16string path = newFolders_.Now(target);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            message = "cannot create \"" + Utf8(target) + "\" (error " +
                      std::to_string(GetLastError()) + ")";
        } else {
            p.temp = path;
        }
        return file;
    }
    HANDLE file = CreateUnique(folder, u".tmp", p.temp);
    if (file == INVALID_HANDLE_VALUE) {
        message = "cannot create a file in \"" + Utf8(folder.empty() ? u"\\" : folder) +
                  "\" (error " + std::to_string(GetLastError()) + ")";
    }
    return file;
}

std::vector<std::u16string> Placements::FoldersWritten() const {
    std::vector<std::u16string> folders;
    std::unordered_set<std::u16string> seen; // by folded path
    auto add = [&](const std::u16string& folder) {
        const std::u16string path = folder.empty() ? u"\\" : newFolders_.Now(folder);
        if (seen.insert(FoldedName(path)).second) {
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

bool Placements::Rename(std::string& message) {
    auto failed = [&](const std::u16string& target, const char* what) {
        message = std::string(what) + " \"" + Utf8(target) + "\" (error " +
                  std::to_string(GetLastError()) + ")";
        return false;
    };
    for (auto& folder : newFolders_.All()) {
        if (folder.temp.empty()) {
            continue; // no file needed it
        }
        if (!MoveFileW(folder.temp.c_str(), folder.target.c_str())) {
            return failed(folder.target, "cannot place");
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
                return failed(p.target, "cannot replace");
            }
            moved = MoveFileW(p.temp.c_str(), p.target.c_str()) != FALSE;
        }
        if (!moved) {
            return failed(p.target, "cannot place");
        }
        p.placed = true;
    }
    return true;
}

bool Placements::Commit(std::string& message) {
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
    newFolders_.Clear();
    std::string flushFailure;
    if (!FlushFolders(folders, flushFailure) && ok) {
        message = flushFailure;
        ok = false;
    }
    return ok;
}

void Placements::Undo() {
    for (auto it = placements_.rbegin(); it != placements_.rend(); ++it) {
        if (it->temp.empty()) {
            continue; // not begun
        }
        DeleteFileW((it->inNewFolder ? newFolders_.Now(it->target)
                     : it->placed    ? it->target
                                     : it->temp)
                        .c_str());
        if (!it->aside.empty()) {
            MoveFileW(it->aside.c_str(), it->target.c_str());
        }
    }
    placements_.clear();
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) {
        RemoveDirectoryW(newFolders_.Now(*it).c_str());
    }
    createdFolders_.clear();
    knownFolders_.clear();
    newFolders_.Clear();
}

bool Placements::CreateFolders(const std::u16string& folder, std::string& message) {
    for (std::size_t cut = folder.find(u'\\', 1);; cut = folder.find(u'\\', cut + 1)) {
        std::u16string prefix = folder.substr(0, cut);
        if (prefix.empty()) {
            return true; // the root
        }
        // A new folder is made under its temporary name even when its place got filled
        // meanwhile: its files are never written in a folder that is already there.
        NewFolder* made = nullptr;
        if (knownFolders_.insert(FoldedName(prefix)).second &&
            ((made = newFolders_.At(prefix)) != nullptr || !Exists(newFolders_.Now(prefix)))) {
            if (made != nullptr ? !CreateTemporaryFolder(*made)
                                : !CreateDirectoryW(newFolders_.Now(prefix).c_str(), nullptr)) {
                knownFolders_.erase(FoldedName(prefix));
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

HANDLE Placements::CreateUnique(const std::u16string& folder, const char16_t* extension,
                                std::u16string& name) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        WCHAR buffer[MAX_PATH];
        if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u%s", folder.c_str(), GetCurrentProcessId(),
                       counter_++, extension) < 0) {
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

bool Placements::CreateTemporaryFolder(NewFolder& folder) {
    const std::u16string parent = FolderOf(folder.target);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        WCHAR buffer[MAX_PATH];
        if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u.tmp", parent.c_str(), GetCurrentProcessId(),
                       counter_++) < 0) {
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

bool Placements::MoveAside(Placement& p) {
    const std::u16string folder = FolderOf(p.target);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        WCHAR buffer[MAX_PATH];
        if (FormatWide(buffer, MAX_PATH, u"%s\\~pf%x-%u.old", folder.c_str(), GetCurrentProcessId(),
                       counter_++) < 0) {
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

} // namespace packfolder
