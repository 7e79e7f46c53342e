#include "items/device_image_item.h"

#include "ce/kernel.h"
#include "ce/sync.h"
#include "channels/device_port.h"
#include "channels/status_queue.h"
#include "items/run_state.h"
#include "util/owned_handle.h"
#include "util/system_utils.h"
#include "wire/gio.h"

DeviceImageItem::DeviceImageItem(const PayloadRecord& record) : PackedItem(record) {}

std::int32_t FirmwareProgress(unsigned percent, unsigned phase) {
    switch (phase) {
    case 1:
        return static_cast<std::int32_t>(percent * 33 + 50);
    case 2:
        return static_cast<std::int32_t>(percent * 33 + 3350);
    case 3:
        return static_cast<std::int32_t>(percent * 33 + 6650);
    default:
        return 0;
    }
}

namespace {

constexpr DWORD kPollIntervalMs = 500;

using wire::LoadLe32;
using wire::StoreLe32;

// Opens the firmware port and sends one request in the direction of the platform: on CE 7 and
// later read-write with the request as output buffer (a read), earlier write-only as input
// buffer (a write). A refusal is reported with the box of that operation.
bool SendFirmwareRequest(DevicePort& port, unsigned char* request, DWORD size) {
    if (IsCeVersionAtLeast(7)) {
        DWORD returned = 0;
        return port.OpenReadWrite() &&
               port.ControlRead(IOCTL_GIO_REQUEST, request, size, &returned);
    }
    return port.OpenWrite() && port.ControlWrite(IOCTL_GIO_REQUEST, request, size);
}

DWORD WriterThread(LPVOID item) {
    static_cast<DeviceImageItem*>(item)->WriteImage();
    return 0;
}

// Whether the writer thread has ended, waiting up to `ms` for it. The writer uses the item, so
// only its end counts: a wait that fails is followed by the same pause and a look at the
// thread's exit code.
bool WriterEnded(HANDLE writer, DWORD ms) {
    switch (WaitForSingleObject(writer, ms)) {
    case WAIT_OBJECT_0:
        return true;
    case WAIT_TIMEOUT:
        return false;
    default: {
        Sleep(ms);
        DWORD exitCode = STILL_ACTIVE;
        return GetExitCodeThread(writer, &exitCode) && exitCode != STILL_ACTIVE;
    }
    }
}

} // namespace

void DeviceImageItem::WriteImage() {
    DevicePort port(kFirmwareWriterDeviceName);
    unsigned char request[kImageRequestSize] = {};
    StoreLe32(request, kImageRequestSize);
    StoreLe32(request + kImageRequestCommandOffset, ImageKind());
    WCHAR path[kImagePathCharacters] = {};
    CopyImagePath(path, kImagePathCharacters);
    wire::StoreWideText(request + kImageRequestPathOffset, path);
    if (SendFirmwareRequest(port, request, kImageRequestSize)) {
        written = TRUE;
    } else if (GetLastError() == ERROR_INVALID_PARAMETER &&
               IsAcceptedDriverError(LoadLe32(request + kImageRequestStatusOffset))) {
        OnAcceptedDriverError();
        written = TRUE;
    }
    port.Close();
}

BOOL DeviceImageItem::WriteImageWithProgress() {
    const util::OwnedHandle writer(
        CreateThread(nullptr, 0, WriterThread, this, CREATE_SUSPENDED, nullptr));
    if (!writer) {
        return written;
    }
    ResumeThread(writer.Get());
    // Polls until the writer has ended, however long the driver takes while it reports a write
    // in progress: the item and `written` must outlive the writer, and `written` is read only
    // after its end. A driver silent for too long is given up, and the writer let go.
    DWORD silentSince = GetTickCount();
    while (!WriterEnded(writer.Get(), kPollIntervalMs)) {
        DevicePort port(kFirmwareWriterDeviceName);
        unsigned char request[kProgressRequestSize] = {};
        StoreLe32(request, kProgressRequestSize);
        StoreLe32(request + 4, kProgressCommand);
        const bool answered = SendFirmwareRequest(port, request, kProgressRequestSize);
        port.Close();
        const std::int32_t value = answered ? FirmwareProgress(request[kProgressPercentOffset],
                                                               request[kProgressPhaseOffset])
                                            : 0;
        if (answered && statusQueue != nullptr) {
            statusQueue->PostProgress(value, 0, 0);
        }
        if (value != 0) {
            silentSince = GetTickCount();
        } else if (GetTickCount() - silentSince >= kWriterSilenceMs) {
            threadLetGo = true; // the thread runs on with the item
            if (statusQueue != nullptr) {
                statusQueue->PostText(kWriterSilentText);
            }
            return FALSE;
        }
    }
    if (written && statusQueue != nullptr) {
        statusQueue->PostProgress(10000, 0, 0);
    }
    return written;
}

BOOL DeviceImageItem::IsAcceptedDriverError(DWORD status) {
    (void)status;
    return FALSE;
}

void DeviceImageItem::OnAcceptedDriverError() {}
