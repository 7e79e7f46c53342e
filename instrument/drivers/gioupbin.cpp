// The firmware writer driver that the sample package carries ("gioupbin.dll", loaded with the
// prefix "GIO" as "GIO2:"). It answers the status request with the word of its writer (0:
// idle), writes images into the instrument's flash (a folder below the instrument's state) in
// three phases (erase, write, verify) and reports the phase and its percentage while it does.
//
// Image request (IOCTL 0xFFFFFE84, 276 bytes): size 276, command (1 boot loader, 2 bitmap,
// 4 OS image, 128 backup OS image), status word, image file path (wide, at most 131
// characters). Progress request (same code, 16 bytes): size 16, command 8; the answer puts the
// percentage at byte 8 and the phase (1 to 3, 0 when idle) at byte 9. A request is read from
// the output buffer when there is one, else from the input buffer. A refused image request
// fails with error 87 and a status word in the request: 2 the image file cannot be read (also
// part way: a file on a mounted volume whose disk fails), 3 the image is empty or begins with
// the firmware header ("KVR FIRMWARE IMAGE NAME SIZE", 64 bytes, blank-padded, ending in a line
// feed) and is not SIZE bytes long (an image without that header is taken as it is),
// 16 the instrument has no backup OS, or the configured refuse_status.
//
// Settings ([driver."gioupbin.dll"] in instrument.toml): phase_ms (time of each phase,
// default 300; the write phase lasts as long as the copy when that takes longer), os_phase_ms
// (the same for the OS images, phase_ms when not given), backup_os (false: the backup OS image is
// refused with status 16), refuse_status (nonzero: every image request is refused with that
// status), start_delay_ms (an image request first waits this long, idle, before it begins: a
// driver that does not answer for that time).
//
// The image is read through the instrument's file services, so also from a mounted volume
// ("\Virtual File Disk\NK.BIN"), and copied into the flash as it is read. Each write is
// journalled (image_write) with its size and the SHA-256 of what the flash received.
#include "host/replace_file.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/utf.h"
#include "instrument/link/write_cache.h"
#include "wire/error_codes.h"
#include "wire/gio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

struct Settings {
    unsigned phaseMs = 300;
    unsigned osPhaseMs = 0; // 0: phaseMs
    bool backupOs = true;
    std::uint32_t refuseStatus = 0;
    unsigned startDelayMs = 0;
};

struct Device {
    std::uint32_t context = 0;
    std::atomic<std::uint32_t> status{0};
    std::atomic<int> openHandles{0};
    // The image being written: phase 1 to 3 (0 idle) and its percentage.
    std::atomic<std::uint32_t> phase{0};
    std::atomic<std::uint32_t> percent{0};
    std::atomic<bool> writing{false};
    const DriverHost* host = nullptr;
    Settings settings;
};

struct OpenHandle {
    Device* device;
    std::uint32_t access;
};

using wire::LoadLe32;
using wire::StoreLe32;

Settings ParseSettings(const char* text) {
    Settings s;
    std::istringstream lines(text == nullptr ? "" : text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "phase_ms") {
            s.phaseMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "os_phase_ms") {
            s.osPhaseMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "backup_os") {
            s.backupOs = value != "false";
        } else if (key == "start_delay_ms") {
            s.startDelayMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "refuse_status") {
            s.refuseStatus = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        }
    }
    return s;
}

// The request's wide path as UTF-8; empty when it has no terminator in its field or is not
// text.
std::string PathOf(const std::uint8_t* request) {
    std::u16string wide =
        instrument::Utf16FromLe(request + kImageRequestPathOffset, kImagePathCharacters);
    const std::size_t end = wide.find(u'\0');
    if (end == std::u16string::npos) {
        return {};
    }
    wide.resize(end);
    std::string out;
    return instrument::Utf16ToUtf8(wide, out) ? out : std::string();
}

const char* ImageName(std::uint32_t command) {
    switch (command) {
    case kImageBootLoader:
        return "bootloader";
    case kImageBitmap:
        return "bitmap";
    case kImageOs:
        return "os";
    case kImageBackupOs:
        return "backup-os";
    default:
        return nullptr;
    }
}

// Runs one phase of `ms`, moving the percentage from 0 to 100.
void RunPhase(Device& d, std::uint32_t phase, unsigned ms) {
    d.phase = phase;
    d.percent = 0;
    const unsigned steps = 20;
    for (unsigned i = 1; i <= steps; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / steps));
        d.percent = i * 100 / steps;
    }
}

// The percentage of a phase of `ms` that has passed since `start`.
std::uint32_t Elapsed(std::chrono::steady_clock::time_point start, unsigned ms) {
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return ms == 0 ? 100 : static_cast<std::uint32_t>(std::min<long long>(100, passed * 100 / ms));
}

// The image file as the instrument's file services give it (also from a mounted volume).
class ImageFile {
  public:
    ImageFile(const DriverHost& host, const std::string& cePath) : host_(host) {
        std::uint32_t error = 0;
        file_ = host_.openFile(host_.context, cePath.c_str(), &size_, &error);
    }
    ~ImageFile() {
        if (file_ != 0) {
            host_.closeFile(host_.context, file_);
        }
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool IsOpen() const { return file_ != 0; }
    std::uint64_t Size() const { return size_; }
    bool Read(std::uint64_t offset, char* buffer, std::uint32_t size, std::uint32_t& done) {
        std::uint32_t error = 0;
        return host_.readFile(host_.context, file_, offset, buffer, size, &done, &error) != 0;
    }

  private:
    const DriverHost& host_;
    std::uintptr_t file_ = 0;
    std::uint64_t size_ = 0;
};

// The header that firmware images begin with: "KVR FIRMWARE IMAGE NAME SIZE", blank-padded
// to 63 characters and a line feed.
constexpr char kImageHeaderPrefix[] = "KVR FIRMWARE IMAGE ";
constexpr std::size_t kImageHeaderPrefixLength = sizeof(kImageHeaderPrefix) - 1;
constexpr std::size_t kImageHeaderSize = 64;

// False for an image that cannot be whole: an empty one, or one that begins like the firmware
// header but whose header does not give the file's length (a disk that gives fewer or more
// bytes than the image has).
bool ImageIsWhole(ImageFile& in) {
    if (in.Size() == 0) {
        return false;
    }
    char head[kImageHeaderSize] = {};
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.Size(), sizeof(head)));
    std::uint32_t done = 0;
    if (!in.Read(0, head, want, done) || done != want) {
        return false;
    }
    if (std::memcmp(head, kImageHeaderPrefix,
                    std::min<std::size_t>(want, kImageHeaderPrefixLength)) != 0) {
        return true; // no firmware header: nothing says how long the image must be
    }
    if (want < kImageHeaderSize || head[kImageHeaderSize - 1] != '\n') {
        return false;
    }
    // The size is the last word of the header's text.
    std::string text(head + kImageHeaderPrefixLength,
                     kImageHeaderSize - 1 - kImageHeaderPrefixLength);
    text.erase(text.find_last_not_of(' ') + 1);
    const std::size_t blank = text.rfind(' ');
    const std::string size = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    if (size.empty() || size.size() > 19 ||
        size.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::stoull(size) == in.Size();
}

// Writes the image file into the flash, copying it as it is read; the status word of a
// refusal, 0 on success. A read that fails part way leaves the flash as it was. A power cut
// stops the write where it is, as it stops a flash: the image's flash is erased and holds
// what was written of it until then.
std::uint32_t WriteImage(Device& d, std::uint32_t command, const char* name,
                         const std::string& cePath, std::uint64_t& bytes, std::string& digest) {
    const bool os = command == kImageOs || command == kImageBackupOs;
    const unsigned ms = os && d.settings.osPhaseMs != 0 ? d.settings.osPhaseMs : d.settings.phaseMs;
    if (d.host == nullptr || d.host->size < sizeof(DriverHost)) {
        return kImageStatusUnreadable;
    }
    ImageFile in(*d.host, cePath);
    if (!in.IsOpen()) {
        return kImageStatusUnreadable;
    }
    if (!ImageIsWhole(in)) {
        return kImageStatusNotWhole; // refused before the flash is erased
    }
    RunPhase(d, 1, ms); // erase
    const std::string folder = std::string(d.host->stateDir) + "/flash";
    const std::string target = folder + "/" + name + ".bin";
    ::mkdir(folder.c_str(), 0777);
    const auto powerIsOff = [&d] { return instrument::power::PowerIsOff(d.host->stateDir); };
    bool cut = powerIsOff();
    // Write: the image is copied as it is read, at most at the pace that fills the phase's `ms`;
    // the phase lasts at least `ms`, and its percentage follows the time or, when slower, the
    // bytes.
    const auto writeStart = std::chrono::steady_clock::now();
    d.phase = 2;
    d.percent = 0;
    {
        std::ofstream out(target + ".new", std::ios::binary | std::ios::trunc);
        std::vector<char> chunk(64 * 1024);
        std::uint64_t offset = 0;
        crypto_hash_sha256_state hash;
        crypto_hash_sha256_init(&hash);
        while (offset < in.Size() && !cut) {
            std::uint32_t done = 0;
            const auto want = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(chunk.size(), in.Size() - offset));
            if (!in.Read(offset, chunk.data(), want, done) || done == 0) {
                break;
            }
            out.write(chunk.data(), done);
            crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                                      done);
            offset += done;
            // The reads are spread over the phase, as a flash that takes the bytes at its own
            // pace would read them.
            const auto due = std::chrono::milliseconds(ms * offset / in.Size());
            const auto spent = std::chrono::steady_clock::now() - writeStart;
            if (spent < due) {
                std::this_thread::sleep_for(due - spent);
            }
            d.percent = std::min(Elapsed(writeStart, ms),
                                 static_cast<std::uint32_t>(offset * 100 / in.Size()));
            cut = powerIsOff();
        }
        bytes = offset;
        unsigned char sum[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&hash, sum);
        static const char kHex[] = "0123456789abcdef";
        digest.clear();
        for (unsigned char c : sum) {
            digest += kHex[c >> 4];
            digest += kHex[c & 15];
        }
        if (cut || powerIsOff()) {
            out.close();
            ::rename((target + ".new").c_str(), target.c_str());
            return kImageStatusUnreadable;
        }
        if (!out || offset != in.Size()) {
            out.close();
            std::remove((target + ".new").c_str());
            return kImageStatusUnreadable;
        }
    }
    while (Elapsed(writeStart, ms) < 100) {
        d.percent = Elapsed(writeStart, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20 + 1));
    }
    d.percent = 100;
    if (host::ReplaceFile(target + ".new", target)) {
        return kImageStatusUnreadable;
    }
    RunPhase(d, 3, ms); // verify
    return 0;
}

int ImageRequest(OpenHandle& handle, std::uint8_t* request, std::uint32_t* error) {
    Device& d = *handle.device;
    if ((handle.access & kDriverAccessWrite) == 0) {
        *error = ERROR_ACCESS_DENIED;
        return 0;
    }
    const std::uint32_t command = LoadLe32(request + kImageRequestCommandOffset);
    const char* name = ImageName(command);
    if (name == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const std::string cePath = PathOf(request);
    if (d.settings.startDelayMs != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(d.settings.startDelayMs));
    }
    std::uint32_t status = d.settings.refuseStatus;
    if (status == 0 && command == kImageBackupOs && !d.settings.backupOs) {
        status = kImageStatusNoBackupOs;
    }
    std::uint64_t bytes = 0;
    std::string digest;
    if (status == 0) {
        bool idle = false;
        if (!d.writing.compare_exchange_strong(idle, true)) {
            *error = ERROR_ACCESS_DENIED; // one image at a time
            return 0;
        }
        status = WriteImage(d, command, name, cePath, bytes, digest);
        d.phase = 0;
        d.percent = 0;
        d.writing = false;
    }
    if (d.host != nullptr) {
        nlohmann::json entry = {{"kind", "image_write"}, {"device", "GIO2:"}, {"image", name},
                                {"path", cePath},        {"bytes", bytes},    {"status", status},
                                {"result", status == 0}};
        if (status == 0) {
            entry["sha256"] = digest; // of the bytes the flash received
        }
        const std::string text =
            entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        d.host->journal(d.host->context, text.c_str());
    }
    if (status != 0) {
        StoreLe32(request + kImageRequestStatusOffset, status);
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::uintptr_t GIO_Init(const char*, std::uint32_t context) {
    auto* device = new (std::nothrow) Device;
    if (device != nullptr) {
        device->context = context;
    }
    return reinterpret_cast<std::uintptr_t>(device);
}

__attribute__((visibility("default"))) int GIO_Attach(std::uintptr_t device,
                                                      const DriverHost* host) {
    auto* d = reinterpret_cast<Device*>(device);
    d->host = host;
    d->settings = ParseSettings(host->settings);
    return 1;
}

__attribute__((visibility("default"))) int GIO_Deinit(std::uintptr_t device) {
    delete reinterpret_cast<Device*>(device);
    return 1;
}

__attribute__((visibility("default"))) std::uintptr_t
GIO_Open(std::uintptr_t device, std::uint32_t access, std::uint32_t* error) {
    auto* handle = new (std::nothrow) OpenHandle{reinterpret_cast<Device*>(device), access};
    if (handle == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    ++handle->device->openHandles;
    return reinterpret_cast<std::uintptr_t>(handle);
}

__attribute__((visibility("default"))) int GIO_Close(std::uintptr_t open) {
    auto* handle = reinterpret_cast<OpenHandle*>(open);
    --handle->device->openHandles;
    delete handle;
    return 1;
}

__attribute__((visibility("default"))) int
GIO_IOControl(std::uintptr_t open, std::uint32_t code, const std::uint8_t* in, std::uint32_t inSize,
              std::uint8_t* out, std::uint32_t outSize, std::uint32_t* returned,
              std::uint32_t* error) {
    auto* handle = reinterpret_cast<OpenHandle*>(open);
    *returned = 0;
    if (code == IOCTL_GIO_REQUEST) {
        // The request travels in the output buffer, or, without one, in the input buffer (its
        // answers then stay with the driver).
        std::uint8_t copy[kImageRequestSize] = {};
        std::uint8_t* request = out;
        std::uint32_t size = outSize;
        if (out == nullptr) {
            size = std::min<std::uint32_t>(inSize, kImageRequestSize);
            if (in != nullptr) {
                std::memcpy(copy, in, size);
            }
            request = copy;
        }
        if (size < 8) {
            *error = ERROR_INVALID_PARAMETER;
            return 0;
        }
        const std::uint32_t declared = LoadLe32(request);
        const std::uint32_t command = LoadLe32(request + kImageRequestCommandOffset);
        if (command == kProgressCommand && declared == kProgressRequestSize &&
            size >= kProgressRequestSize) {
            request[kProgressPercentOffset] =
                static_cast<std::uint8_t>(handle->device->percent.load());
            request[kProgressPhaseOffset] = static_cast<std::uint8_t>(handle->device->phase.load());
            *returned = out != nullptr ? kProgressRequestSize : 0;
            return 1;
        }
        if (declared != kImageRequestSize || size < kImageRequestSize) {
            *error = ERROR_INVALID_PARAMETER;
            return 0;
        }
        int ok = ImageRequest(*handle, request, error);
        *returned = ok && out != nullptr ? kImageRequestSize : 0;
        return ok;
    }
    if (code != IOCTL_GIO_STATUS) {
        *error = ERROR_NOT_SUPPORTED;
        return 0;
    }
    if ((handle->access & kDriverAccessRead) == 0) {
        *error = ERROR_ACCESS_DENIED;
        return 0;
    }
    if (out == nullptr || outSize < 4) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::uint32_t word = handle->device->status.load();
    StoreLe32(out, word);
    *returned = 4;
    return 1;
}

} // extern "C"
