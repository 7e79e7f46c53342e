// What the files on the instrument's volumes take, and the room each volume had at boot.
// The free space that the configuration gives a volume is the room left on it when the
// instrument boots; at boot the instrument records here what the volume's files take then, and
// every later write is counted against that: room = free + used at boot - used now.
// Shared by the instrument (which records at boot) and the platform (which refuses writes past
// the room and answers free-space queries).
#pragma once

#include "instrument/link/config.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace instrument {

// STATEDIR/volumes.state: one line a volume, "<used at boot> <used when it filled> <CE path>";
// the second number is 0 while the volume has not filled since it last had room.
inline constexpr const char* kVolumeStateFile = "volumes.state";

struct VolumeUse {
    std::uint64_t usedAtBoot = 0;
    std::uint64_t usedWhenFull = 0;
};

// Parses and prints the state file's text, by the CE path of the volume; damaged lines count
// as no record.
std::vector<std::pair<std::string, VolumeUse>> ParseVolumeState(const std::string& text);
std::string FormatVolumeState(const std::vector<std::pair<std::string, VolumeUse>>& volumes);

// The bytes the regular files below the host folder of the volume take (their sizes), without
// the folders of the volumes that lie inside it and the instrument's state folder. Nullopt when
// the volume's folder does not exist.
std::optional<std::uint64_t> BytesOnVolume(const std::filesystem::path& root, const Volume& volume,
                                           const std::vector<Volume>& volumes);

// Writes the state file for a boot: what the files of each configured volume take now.
bool RecordVolumesAtBoot(const std::filesystem::path& root, const std::filesystem::path& stateDir,
                         const std::vector<Volume>& volumes);

// The room left on a volume that used bytes now, of which usedAtBoot at boot.
std::uint64_t RoomLeft(const Volume& volume, const VolumeUse& use, std::uint64_t usedNow);

} // namespace instrument
