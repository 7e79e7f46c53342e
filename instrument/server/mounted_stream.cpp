#include "mounted_stream.h"

#include "host/write_all.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/proto.h"
#include "instrument/link/requests.h"
#include "instrument/link/utf.h"
#include "wire/error_codes.h"

#include <algorithm>

namespace instrument {
namespace {

Json Failed(std::uint32_t error) {
    return {{request::kOk, false}, {request::kError, error}};
}

} // namespace

void ServeMountedFile(int fd, StorageManager& storage, const std::string& path,
                      std::uint32_t access) {
    using request::MountOpen;
    using request::MountRead;
    std::u16string wide;
    std::uint32_t error = 0;
    std::uint64_t size = 0;
    std::uint64_t file = 0;
    if (!Utf8ToUtf16(path, wide)) {
        error = ERROR_INVALID_NAME;
    } else if ((access & kDriverAccessWrite) != 0) {
        error = ERROR_WRITE_PROTECT; // the volume is mounted read-only
    } else {
        file = storage.Open(wide, &size, &error);
    }
    if (file == 0) {
        SendMessage(fd, Failed(error));
        return;
    }
    if (SendMessage(fd, {{request::kOk, true}, {MountOpen::kSize, size}})) {
        Json message;
        while (ReceiveMessage(fd, message)) {
            MessageFields f(message);
            const std::uint64_t offset =
                f.Word(MountRead::kOffsetHigh) * 0x100000000ull + f.Word(MountRead::kOffset);
            const std::uint32_t length =
                std::min<std::uint32_t>(f.Word(MountRead::kSize), kMaxMountedRead);
            if (!f.Valid()) {
                if (!SendMessage(fd, Failed(ERROR_INVALID_PARAMETER))) {
                    break;
                }
                continue;
            }
            std::string data(length, '\0');
            std::uint32_t done = 0;
            std::uint32_t readError = 0;
            if (!storage.Read(file, offset, data.data(), length, &done, &readError)) {
                if (!SendMessage(fd, Failed(readError))) {
                    break;
                }
                continue;
            }
            // The bytes follow the answer as they are, not encoded. SIGPIPE is blocked on every
            // thread of the instrument: a client that has gone fails the write with EPIPE.
            if (!SendMessage(fd, {{request::kOk, true}, {MountRead::kRaw, done}}) ||
                !host::WriteAll(fd, data.data(), done)) {
                break;
            }
        }
    }
    storage.Close(file);
}

} // namespace instrument
