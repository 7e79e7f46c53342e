// The sectors of the virtual file disk: a small disk-head file followed by the parts of an OS
// image, each part unpacked only when a sector of it is asked for.
#pragma once

#include "ce/types.h"
#include "channels/virtual_disk_channel.h"
#include "items/image_items.h"
#include "util/owned_handle.h"

#include <atomic>

// What the OS image item posts when the serving thread has not ended within its limit: in an
// unpacking the unpacker did not answer, otherwise the source did not stop.
inline constexpr const WCHAR* kUnpackerSilentText =
    u"ERROR: \\Windows\\packfolder.exe does not answer\r\n";
inline constexpr const WCHAR* kDiskSourceSilentText = u"ERROR: The virtual disk does not stop\r\n";

// Sectors 0 to headSectors - 1 come from the head file; then part k (the (k + 1)-th record of
// the part list) covers sectorsPerPart sectors from headSectors + k * sectorsPerPart. One part
// file is open at a time, and it is closed before the next part is unpacked.
class VirtualDiskSource : public VirtualDiskChannel {
  public:
    // A head file that cannot be opened (or a sector size or part size of 0) leaves a source
    // that fails every read with ERROR_ACCESS_DENIED; acknowledgements are still answered.
    VirtualDiskSource(LPCWSTR headFilePath, PartList* parts, DWORD sectorsPerPart,
                      DWORD sectorSize);
    ~VirtualDiskSource() override;

    // A count of 0 fails with ERROR_INVALID_PARAMETER, as does a count whose sectors do not
    // fit into kDiskSectorArea bytes; every other failure with ERROR_ACCESS_DENIED.
    bool ReadSectors(DWORD first, WORD count, BYTE* destination) override;
    // Makes the part file that holds the sector the one in use, unpacking it when needed.
    virtual bool OpenPart(DWORD sector);

    // Ends the serving thread, waiting up to kDiskStopWaitMs for it; false when it has not
    // ended by then. The source must then be let go, not destroyed: the thread still uses it.
    bool StopWithinLimit() { return StopServing(kDiskStopWaitMs); }
    // Whether the serving thread is in an unpacking of a part (read from any thread).
    bool IsUnpacking() const { return unpacking.load(); }

  protected:
    // Closed when the source goes, after its destructor has ended the serving thread.
    util::OwnedFile headFile;
    util::OwnedFile partFile;
    DWORD headSectors = 0;
    DWORD partFirstSector = 0;
    DWORD sectorSize = 0;
    DWORD sectorsPerPart = 0;
    PartList* partList = nullptr; // not owned
    std::atomic<bool> unpacking{false};
};
