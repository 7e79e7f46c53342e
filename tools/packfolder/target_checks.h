// What the folder unpacker checks of a packed folder's targets before it writes anything, and
// the leftovers of an earlier run it clears first.
#pragma once

#include "tools/packfolder/new_folders.h"
#include "tools/packfolder/pack_format.h"

#include <string>
#include <vector>

namespace packfolder {

// Folders missing on the way to every target, refused when a target is a folder or a
// folder on the way is a file. Each folder on the way is looked at once, and a target
// only when its folder is there (in a folder still to be made there is nothing). The first
// missing folders are noted in newFolders.
bool CheckTargets(const std::vector<Entry>& entries, NewFolders& newFolders, std::string& message);

// Adds up the stored sizes per target volume and refuses when they exceed the room left
// on it, before anything is written. Volumes are mounted at folders of the root: a target
// below an existing folder of the root counts against that folder's volume, any other
// against the root's. Files replaced stay aside until the end, so they free nothing.
bool CheckRoom(const std::vector<Entry>& entries, std::string& message);

// Removes the temporary files and folders ("~pf*.tmp", a folder with all in it) an
// earlier, killed run left in the existing target folders and in those the new folders go
// in. Files and folders of other names are never touched.
void RemoveLeftovers(const std::vector<Entry>& entries, const NewFolders& newFolders);

} // namespace packfolder
