// What makes a folder a device root that the instrument made: the folders `init` creates and
// the marker it writes into the state folder. Only such a root has its \Temp emptied and its
// temporaries swept, and only such a root is re-initialised by `init --force`: a folder of the
// user's that was named by mistake keeps its files.
#pragma once

#include <filesystem>
#include <string>

namespace instrument {

// The folders of a new device root, the state folder last.
inline constexpr const char* kRootFolders[] = {"ROMDisk", "ROMDisk2", "Storage Card",
                                               "Windows", "Temp",     ".instrument"};

// The instrument's own system programs, which every new root gets: the program built beside the
// instrument and its place below the root.
struct SystemProgram {
    const char* built;
    const char* path;
};
inline constexpr SystemProgram kSystemPrograms[] = {
    {"wceload", "Windows/wceload.exe"}, // the cabinet installer
};

// The marker file `init` writes, below the state folder.
std::filesystem::path RootMarker(const std::filesystem::path& root);

// A root `init` made: it has the marker, or (a root of an earlier build, which wrote no
// marker) its configuration and every folder of a device root.
bool IsInstrumentRoot(const std::filesystem::path& root);

// Writes the marker; false with a message.
bool WriteRootMarker(const std::filesystem::path& root, std::string& error);

} // namespace instrument
