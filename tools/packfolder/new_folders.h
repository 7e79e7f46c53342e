// The folders an unpacking run makes whole: each the first missing one on the way to some
// targets, made under a temporary name beside where it belongs (once the first file needs it),
// its files written in it under their own names, and renamed into place after every file in it
// is written and flushed.
#pragma once

#include "tools/packfolder/pack_format.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace packfolder {

struct NewFolder {
    std::u16string target;
    std::u16string temp; // empty until it is made
    bool placed = false;
};

// Fixed before the unpacker's workers start; made and placed under the unpacker's lock.
class NewFolders {
  public:
    // Notes prefix, missing on the way to a target, as a folder to make under a temporary name;
    // not a folder of the root, which may be where a volume belongs: its files are written
    // where they go, so that they count against that volume.
    void Note(const std::u16string& prefix);

    // Keeps a new folder's files in it only when each path below it still fits with the
    // folder's temporary name in place of its own; the files of the others get temporary
    // names of their own.
    void DropTooLong(const std::vector<Entry>& entries);

    // The new folder whose final path is exactly folder, else null.
    NewFolder* At(const std::u16string& folder);

    // The new folder that path lies in (or is), else null.
    const NewFolder* Of(const std::u16string& path) const;

    // Where the final path `path` is now: in its new folder's temporary place until that
    // folder is placed.
    std::u16string Now(const std::u16string& path) const;

    // Every folder noted, those dropped for their paths' length included.
    std::vector<NewFolder>& All() { return folders_; }
    const std::vector<NewFolder>& All() const { return folders_; }

    void Clear();

  private:
    std::vector<NewFolder> folders_;
    // Indices in folders_ of the folders kept, by folded path.
    std::unordered_map<std::u16string, std::size_t> index_;
};

} // namespace packfolder
