#include "tools/mkpackage/os_image.h"

#include "fat/fat_writer.h"
#include "tools/mkpackage/file_io.h"

#include <algorithm>
#include <string>

namespace mkpackage {

const char* OsImageFileName(std::uint32_t type) {
    return type == 25 ? os_disk::kBackupImageFileAscii.text : os_disk::kImageFileAscii.text;
}

void ExpandOsImages(Manifest& manifest) {
    for (const OsImageSpec& o : manifest.osImages) {
        std::uint64_t imageSize = 0;
        try {
            OpenRead(o.image, imageSize);
            std::uint64_t driverSize = 0;
            OpenRead(o.driver, driverSize);
        } catch (const Failure& f) {
            Throw(o.where + ": " + f.message);
        }
        if (imageSize == 0) {
            Throw(o.where + ": " + o.image.string() + " is empty");
        }
        fat::SingleFileDisk disk;
        std::string error;
        if (!fat::BuildSingleFileDisk(OsImageFileName(o.type), imageSize, disk, error)) {
            Throw(o.where + ": " + o.image.string() + ": " + error);
        }
        EntrySpec image;
        image.type = o.type;
        image.stage = o.stage;
        image.order = o.order;
        image.kind = PayloadKind::Folder;
        image.where = o.where + " (image entry)";
        image.files.push_back({kOsDriverPath, o.driver});
        image.files.push_back(
            {kOsDiskHeadPath, {}, std::string(disk.head.begin(), disk.head.end())});
        manifest.entries.push_back(std::move(image));

        // The disk after the head: the image, then zeros to the disk's last sector.
        const std::uint64_t rest =
            (std::uint64_t{disk.totalSectors} - disk.dataSector) * kDiskSectorSize;
        const std::uint64_t partBytes = std::uint64_t{kSectorsPerPart} * kDiskSectorSize;
        for (std::uint64_t at = 0; at < rest; at += partBytes) {
            EntrySpec part;
            part.type = o.type + 1;
            part.stage = o.stage;
            part.order = o.order;
            part.kind = PayloadKind::Folder;
            part.where = o.where + " (part " + std::to_string(at / partBytes + 1) + ")";
            part.diskPart = true;
            DiskPiece piece;
            piece.image = o.image;
            piece.imageOffset = at;
            piece.imageBytes = at < imageSize ? std::min(partBytes, imageSize - at) : 0;
            piece.length = std::min(partBytes, rest - at);
            part.piece.emplace(kOsPartPath, std::move(piece));
            manifest.entries.push_back(std::move(part));
        }
    }
}

} // namespace mkpackage
