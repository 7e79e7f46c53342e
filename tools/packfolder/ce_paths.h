// Small helpers of the folder unpacker for CE paths: their text for messages, their folder,
// and whether something is there.
#pragma once

#include <string>

namespace packfolder {

// text as printable UTF-8, for messages.
std::string Utf8(const std::u16string& text);

// The folder that holds path ("" for a file of the root).
inline std::u16string FolderOf(const std::u16string& path) {
    return path.substr(0, path.rfind(u'\\'));
}

// True when something is at path; isFolder, when given, says whether it is a folder.
bool Exists(const std::u16string& path, bool* isFolder = nullptr);

} // namespace packfolder
