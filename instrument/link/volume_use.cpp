#include "instrument/link/volume_use.h"

#include "host/replace_file.h"
#include "instrument/link/cepath.h"
#include "instrument/link/folder_index.h"
#include "instrument/link/text.h"
#include "instrument/link/utf.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sys/stat.h>

namespace instrument {
namespace {

namespace fs = std::filesystem;

// The host path that the CE path names (which need not be a folder).
std::optional<fs::path> HostPath(const fs::path& root, const std::string& cePath) {
    std::u16string wide;
    fs::path host;
    std::uint32_t error = 0;
    if (!Utf8ToUtf16(cePath, wide, false) || !ResolveCePath(root, wide, false, host, error)) {
        return std::nullopt;
    }
    return host;
}

std::optional<fs::path> HostFolder(const fs::path& root, const std::string& cePath) {
    std::u16string wide;
    fs::path host;
    std::uint32_t error = 0;
    struct stat st;
    if (!Utf8ToUtf16(cePath, wide, false) || !ResolveCePath(root, wide, false, host, error) ||
        ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return host;
}

// True when the CE path inner names a folder below outer.
bool IsBelow(const std::string& inner, const std::string& outer) {
    std::u16string in;
    std::u16string out;
    if (!Utf8ToUtf16(inner, in, false) || !Utf8ToUtf16(outer, out, false)) {
        return false;
    }
    const std::vector<std::u16string_view> inParts = CePathComponents(in);
    const std::vector<std::u16string_view> outParts = CePathComponents(out);
    return inParts.size() > outParts.size() && BeginsCePath(inParts, outParts);
}

bool ReadNumber(std::string_view& text, std::uint64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + text.size() || *end != ' ') {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

} // namespace

std::vector<std::pair<std::string, VolumeUse>> ParseVolumeState(const std::string& text) {
    std::vector<std::pair<std::string, VolumeUse>> volumes;
    ForEachLine(text, [&](std::string_view line) {
        VolumeUse use;
        if (ReadNumber(line, use.usedAtBoot) && ReadNumber(line, use.usedWhenFull) &&
            !line.empty()) {
            volumes.emplace_back(std::string(line), use);
        }
    });
    return volumes;
}

std::string FormatVolumeState(const std::vector<std::pair<std::string, VolumeUse>>& volumes) {
    std::string text;
    for (const auto& [path, use] : volumes) {
        text += std::to_string(use.usedAtBoot) + ' ' + std::to_string(use.usedWhenFull) + ' ' +
                path + '\n';
    }
    return text;
}

std::optional<std::uint64_t> BytesOnVolume(const fs::path& root, const Volume& volume,
                                           const std::vector<Volume>& volumes) {
    const std::uint64_t mark = SyncMark();
    std::optional<fs::path> folder = HostPath(root, volume.path);
    if (!folder) {
        return std::nullopt;
    }
    // The walk follows no symbolic link, so only volumes whose paths lie below this one's can
    // be met on the way; the others need not be looked up (this runs before every write that
    // makes a file larger).
    std::vector<fs::path> besides = {root / ".instrument"};
    for (const Volume& other : volumes) {
        if (&other != &volume && other.path != volume.path && IsBelow(other.path, volume.path)) {
            if (std::optional<fs::path> inner = HostFolder(root, other.path)) {
                besides.push_back(*inner);
            }
        }
    }
    std::uint64_t bytes = 0;
    if (!BytesBelow(*folder, besides, bytes, mark)) {
        return std::nullopt; // not a folder
    }
    return bytes;
}

bool RecordVolumesAtBoot(const fs::path& root, const fs::path& stateDir,
                         const std::vector<Volume>& volumes) {
    std::vector<std::pair<std::string, VolumeUse>> state;
    for (const Volume& volume : volumes) {
        if (std::optional<std::uint64_t> used = BytesOnVolume(root, volume, volumes)) {
            state.emplace_back(volume.path, VolumeUse{*used, 0});
        }
    }
    const fs::path file = stateDir / kVolumeStateFile;
    fs::path temp = file;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << FormatVolumeState(state);
        if (!out) {
            return false;
        }
    }
    return !host::ReplaceFile(temp, file);
}

std::uint64_t RoomLeft(const Volume& volume, const VolumeUse& use, std::uint64_t usedNow) {
    const std::uint64_t budget = volume.free + use.usedAtBoot;
    return usedNow >= budget ? 0 : budget - usedNow;
}

} // namespace instrument
