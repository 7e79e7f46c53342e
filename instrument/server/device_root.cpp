#include "device_root.h"

#include <fstream>

namespace instrument {

std::filesystem::path RootMarker(const std::filesystem::path& root) {
    return root / ".instrument" / "device-root";
}

bool IsInstrumentRoot(const std::filesystem::path& root) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(RootMarker(root), ec)) {
        return true;
    }
    if (!std::filesystem::is_regular_file(root / ".instrument" / "instrument.toml", ec)) {
        return false;
    }
    for (const char* folder : kRootFolders) {
        if (!std::filesystem::is_directory(root / folder, ec)) {
            return false;
        }
    }
    return true;
}

bool WriteRootMarker(const std::filesystem::path& root, std::string& error) {
    const std::filesystem::path marker = RootMarker(root);
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "a device root made by 'instrument init'; the instrument empties its \\Temp\n";
    if (!out) {
        error = "cannot write " + marker.string();
        return false;
    }
    return true;
}

} // namespace instrument
