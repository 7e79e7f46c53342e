// The base of the firmware images written through the firmware writer "GIO2:".
#pragma once

#include "items/packed_item.h"

#include <cstddef>
#include <cstdint>

// How long the firmware driver may report no write in progress while the image request has
// not returned, and what the item posts when that time has passed.
inline constexpr DWORD kWriterSilenceMs = 10000;
inline constexpr const WCHAR* kWriterSilentText = u"ERROR: GIO2: does not answer\r\n";

// A firmware image written through the firmware driver.
// The progress bar's value for the firmware writer's answer: three phases fill the bar from
// 50 to 9950; any other phase gives 0.
std::int32_t FirmwareProgress(unsigned percent, unsigned phase);

class DeviceImageItem : public PackedItem {
  public:
    explicit DeviceImageItem(const PayloadRecord& record);

    // Sends the image request and sets `written` (on the writer thread).
    virtual void WriteImage();
    // Runs WriteImage on a writer thread and posts its progress; returns once the writer has
    // ended, with `written`. A driver that reports no write in progress for kWriterSilenceMs
    // while the writer has not returned counts as not answering: the writer is let go with
    // the item, the text kWriterSilentText is posted and the result is false.
    virtual BOOL WriteImageWithProgress();
    // The command word of the image request.
    virtual DWORD ImageKind() = 0;
    // The image file named in the request; empty when it does not fit into `capacity`.
    virtual void CopyImagePath(LPWSTR out, std::size_t capacity) = 0;
    // Whether a refusal with this status word counts as success.
    virtual BOOL IsAcceptedDriverError(DWORD status);
    virtual void OnAcceptedDriverError();

    // Set by the writer thread; read by others only after it has ended. A writer that was let go
    // keeps the item: it is never read again, and the item is not destroyed (threadLetGo).
    BOOL written = FALSE;
};
