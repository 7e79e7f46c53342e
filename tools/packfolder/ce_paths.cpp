#include "tools/packfolder/ce_paths.h"

#include "ce/kernel.h"
#include "tools/packfolder/pack_format.h"

namespace packfolder {

std::string Utf8(const std::u16string& text) {
    if (text.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return packfolder::Printable(out);
}

bool Exists(const std::u16string& path, bool* isFolder) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if (isFolder != nullptr) {
        *isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    return true;
}

} // namespace packfolder
