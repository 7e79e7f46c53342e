// The files of one unpacking run on their way into place: each written first to a temporary
// file beside its target, then renamed over it with the file it replaces moved aside, or
// written under its own name in a new folder made under a temporary name and placed with it;
// all of it taken back (temporary files and folders, made folders, replaced files) unless the
// run commits.
#pragma once

#include "ce/kernel.h"
#include "tools/packfolder/new_folders.h"
#include "tools/packfolder/pack_format.h"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace packfolder {

struct Placement {
    std::u16string target;
    std::u16string temp;  // the new contents while they are not yet in place
    std::u16string aside; // the replaced file while the run can still be undone
    bool placed = false;
    bool inNewFolder = false; // written under its own name in a new folder, placed with it
};

// Not safe to share: the unpacker calls it under its lock while workers run.
class Placements {
  public:
    Placements() = default;
    ~Placements() { Undo(); }
    Placements(const Placements&) = delete;
    Placements& operator=(const Placements&) = delete;

    // The first missing folders on the way to the targets, noted before Reset.
    NewFolders& FoldersToMake() { return newFolders_; }

    // Room for the files of entries, none begun.
    void Reset(const std::vector<Entry>& entries);

    // Makes the folders on the way to target and a new temporary file beside it, for file
    // index of the run. INVALID_HANDLE_VALUE with message when either cannot be made.
    HANDLE CreateTemporary(std::size_t index, const std::u16string& target, std::string& message);

    // The folders a name is put in: each that gets a file, and those the created ones are in.
    std::vector<std::u16string> FoldersWritten() const;

    // Renames each new folder into place, then each other temporary file, moving a file it
    // replaces aside first. False with message for the first that cannot be placed.
    bool Rename(std::string& message);

    // Ends the run: drops the replaced files and flushes the folders they were in, so that a
    // power cut after the run does not bring them back as strays beside the new files. False
    // when one of them could not be removed.
    bool Commit(std::string& message);

    // Takes back everything the run did, newest first.
    void Undo();

  private:
    bool CreateFolders(const std::u16string& folder, std::string& message);
    HANDLE CreateUnique(const std::u16string& folder, const char16_t* extension,
                        std::u16string& name);
    // Makes the new folder under a free temporary name beside its place.
    bool CreateTemporaryFolder(NewFolder& folder);
    // Moves the file at p.target to a free name beside it.
    bool MoveAside(Placement& p);

    std::vector<Placement> placements_;
    // The folders this run made, by their final paths (newFolders_.Now tells where each is
    // meanwhile).
    std::vector<std::u16string> createdFolders_;
    NewFolders newFolders_;
    // Folders of this run's targets known to be there (made or found), by folded path.
    std::unordered_set<std::u16string> knownFolders_;
    unsigned counter_ = 0;
};

} // namespace packfolder
