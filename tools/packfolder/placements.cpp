#include "tools/packfolder/placements.h"

#include "tools/packfolder/ce_paths.h"
#include "tools/packfolder/pack_format.h"

namespace packfolder {

void Placements::Reset(std::size_t count) {
    placements_.assign(count, Placement{});
}

HANDLE Placements::CreateTemporary(std::size_t index, const std::u16string& target,
                                   std::string& message) {
    const std::u16string folder = FolderOf(target);
    if (!CreateFolders(folder, message)) {
        return INVALID_HANDLE_VALUE;
    }
    Placement& p = placements_[index];
    p.target = target;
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
        const std::u16string path = folder.empty() ? u"\\" : folder;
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
    for (auto& p : placements_) {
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
    for (auto& p : placements_) {
        if (!p.aside.empty()) {
            SetFileAttributesW(p.aside.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(p.aside.c_str())) {
                message = "\"" + Utf8(p.aside) + "\": replaced file not removed (error " +
                          std::to_string(GetLastError()) + ")";
                ok = false;
            }
        }
    }
    placements_.clear();
    createdFolders_.clear();
    return ok;
}

void Placements::Undo() {
    for (auto it = placements_.rbegin(); it != placements_.rend(); ++it) {
        if (it->temp.empty()) {
            continue; // not begun
        }
        DeleteFileW((it->placed ? it->target : it->temp).c_str());
        if (!it->aside.empty()) {
            MoveFileW(it->aside.c_str(), it->target.c_str());
        }
    }
    placements_.clear();
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) {
        RemoveDirectoryW(it->c_str());
    }
    createdFolders_.clear();
    knownFolders_.clear();
}

bool Placements::CreateFolders(const std::u16string& folder, std::string& message) {
    for (std::size_t cut = folder.find(u'\\', 1);; cut = folder.find(u'\\', cut + 1)) {
        std::u16string prefix = folder.substr(0, cut);
        if (prefix.empty()) {
            return true; // the root
        }
        if (knownFolders_.insert(FoldedName(prefix)).second && !Exists(prefix)) {
            if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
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
