#include "tools/packfolder/new_folders.h"

namespace packfolder {

void NewFolders::Note(const std::u16string& prefix) {
    if (prefix.rfind(u'\\') == 0) {
        return;
    }
    index_.emplace(FoldedName(prefix), folders_.size());
    folders_.push_back({prefix, {}, false});
}

void NewFolders::DropTooLong(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        const NewFolder* folder = Of(entry.cePath);
        if (folder == nullptr) {
            continue;
        }
        const std::size_t name = folder->target.size() - folder->target.rfind(u'\\') - 1;
        const std::size_t longer = kTempNameUnits > name ? kTempNameUnits - name : 0;
        if (entry.cePath.size() + longer > kMaxPathUnits) {
            index_.erase(FoldedName(folder->target));
        }
    }
}

NewFolder* NewFolders::At(const std::u16string& folder) {
    auto it = index_.find(FoldedName(folder));
    return it == index_.end() ? nullptr : &folders_[it->second];
}

const NewFolder* NewFolders::Of(const std::u16string& path) const {
    if (folders_.empty()) {
        return nullptr;
    }
    for (std::size_t cut = path.find(u'\\', 1);; cut = path.find(u'\\', cut + 1)) {
        auto it = index_.find(FoldedName(path.substr(0, cut)));
        if (it != index_.end()) {
            return &folders_[it->second];
        }
        if (cut == std::u16string::npos) {
            return nullptr;
        }
    }
}

std::u16string NewFolders::Now(const std::u16string& path) const {
    const NewFolder* folder = Of(path);
    if (folder == nullptr || folder->placed || folder->temp.empty()) {
        return path;
    }
    return folder->temp + path.substr(folder->target.size());
}

void NewFolders::Clear() {
    folders_.clear();
    index_.clear();
}

} // namespace packfolder
