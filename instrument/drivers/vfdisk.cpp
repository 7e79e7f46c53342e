// The virtual file disk driver that OS image payloads carry ("vfdisk.dll", prefix "DSK"): a
// block driver whose sectors come from the launcher. It asks for them through two named
// signalled blocks that the launcher made before loading it: it stores a request in
// "VFDISK_SEND_CMNMEM" under that block's mutex and sets its event, then waits for the event of
// "VFDISK_RECV_CMNMEM", resets it and loads the response under that block's mutex. The blocks,
// the request (acknowledge or read) and the response are laid out in wire/virtual_disk.h.
//
// One request at a time, at most 16 sectors each, and every wait bounded: a launcher that does
// not answer within response_ms makes that read fail, and every later one at once, so that a
// reader on the mounted volume never hangs. At Attach the driver acknowledges once with the
// launcher; without its blocks, or without an answer, the device does not start.
//
// Settings ([driver."vfdisk.dll"] in instrument.toml): response_ms (default 5000),
// journal_reads (true: every read is journalled as disk_read), watch (a CE folder: its files
// are counted at every read, the most seen is journalled with the driver's summary at the end).
#include "instrument/link/driver_abi.h"
#include "wire/block_driver.h"
#include "wire/byte_order.h"
#include "wire/error_codes.h"
#include "wire/virtual_disk.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wire::LoadLe16;
using wire::LoadLe32;
using wire::StoreLe16;
using wire::StoreLe32;

namespace vd = virtual_disk;

constexpr const char* kProfile = "VFDisk";

constexpr std::uint32_t kMutexWaitMs = 5000;
constexpr std::uint32_t kWaitTimeout = 258;

struct Settings {
    std::uint32_t responseMs = 5000;
    bool journalReads = false;
    std::string watch;
};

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
        std::string value = line.substr(eq + 1);
        if (key == "response_ms") {
            s.responseMs = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            s.responseMs = std::clamp<std::uint32_t>(s.responseMs, 1, 60000);
        } else if (key == "journal_reads") {
            s.journalReads = value == "true";
        } else if (key == "watch") {
            // Settings are strings as TOML gives them: a quoted value loses its quotes.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            s.watch = value;
        }
    }
    return s;
}

// One named signalled block as the launcher made it.
struct Block {
    std::uint32_t mapping = 0;
    std::uint32_t mutex = 0;
    std::uint32_t event = 0;
    std::uint8_t* data = nullptr; // the data area
    std::uint32_t dataSize = 0;
};

struct Device {
    const DriverHost* host = nullptr;
    Settings settings;
    Block request;
    Block response;
    // One exchange at a time; broken once the launcher missed an answer.
    std::mutex exchange;
    bool broken = false;
    std::vector<std::uint8_t> buffer; // a copy of the response block's data
    // What the summary tells.
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> sectors{0};
    std::atomic<std::uint64_t> failed{0};
    std::uint64_t watchMaxBytes = 0;
    std::uint64_t watchMaxFiles = 0;
};

struct OpenHandle {
    Device* device;
    std::uint32_t access;
};

void Journal(Device& d, const nlohmann::json& entry) {
    const std::string text = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    d.host->journal(d.host->context, text.c_str());
}

bool OpenBlock(Device& d, const std::string& name, Block& block) {
    const DriverHost& h = *d.host;
    std::uint32_t error = 0;
    void* base = nullptr;
    std::uint64_t size = 0;
    block.mapping = h.openMapping(h.context, name.c_str(), &base, &size, &error);
    block.mutex = h.openMutex(h.context, (name + vd::kMutexSuffix).c_str(), &error);
    block.event = h.openEvent(h.context, (name + vd::kEventSuffix).c_str(), &error);
    if (block.mapping == 0 || block.mutex == 0 || block.event == 0 || size < vd::kBlockHeadSize) {
        return false;
    }
    // The creator's data size stands in the header; the mapping bounds it, and the driver
    // uses no more than a request or a response of 16 sectors needs.
    const std::uint32_t stated = LoadLe32(static_cast<const std::uint8_t*>(base));
    block.dataSize = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({stated, size - vd::kBlockHeadSize, vd::kBlockDataSize}));
    block.data = static_cast<std::uint8_t*>(base) + vd::kBlockHeadSize;
    return true;
}

void CloseBlock(Device& d, Block& block) {
    const DriverHost& h = *d.host;
    for (std::uint32_t handle : {block.event, block.mutex, block.mapping}) {
        if (handle != 0) {
            h.closeObject(h.context, handle);
        }
    }
    block = Block{};
}

bool Lock(Device& d, const Block& block) {
    std::uint32_t handle = block.mutex;
    return d.host->wait(d.host->context, &handle, 1, kMutexWaitMs) == 0;
}

void Unlock(Device& d, const Block& block) {
    d.host->releaseMutex(d.host->context, block.mutex);
}

// Counts the files below the watched folder and keeps the most seen.
void Watch(Device& d) {
    if (d.settings.watch.empty()) {
        return;
    }
    char host[4096];
    if (d.host->resolvePath(d.host->context, d.settings.watch.c_str(), host, sizeof host) == 0) {
        return;
    }
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            ++files;
            const std::uintmax_t size = it->file_size(sizeError);
            bytes += sizeError ? 0 : size;
        }
    }
    d.watchMaxBytes = std::max(d.watchMaxBytes, bytes);
    d.watchMaxFiles = std::max(d.watchMaxFiles, files);
}

// One request and its answer (d.exchange held): the response data lands in d.buffer. The error
// code of a failure, 0 when an answer came.
std::uint32_t Exchange(Device& d, std::uint32_t kind, std::uint32_t first, std::uint16_t count) {
    if (d.broken) {
        return ERROR_NOT_READY;
    }
    const DriverHost& h = *d.host;
    // A signal left over from an earlier answer must not count as the answer to this request.
    h.resetEvent(h.context, d.response.event);
    if (!Lock(d, d.request)) {
        d.broken = true;
        return ERROR_TIMEOUT;
    }
    std::memset(d.request.data, 0, d.request.dataSize);
    StoreLe32(d.request.data + vd::kRequestKindOffset, kind);
    StoreLe32(d.request.data + vd::kRequestFirstOffset, first);
    StoreLe16(d.request.data + vd::kRequestCountOffset, count);
    Unlock(d, d.request);
    h.setEvent(h.context, d.request.event);
    std::uint32_t event = d.response.event;
    const std::uint32_t waited = h.wait(h.context, &event, 1, d.settings.responseMs);
    if (waited != 0) {
        d.broken = true; // the launcher does not answer (any more)
        return waited == kWaitTimeout ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
    }
    h.resetEvent(h.context, d.response.event);
    if (!Lock(d, d.response)) {
        d.broken = true;
        return ERROR_TIMEOUT;
    }
    std::memcpy(d.buffer.data(), d.response.data, d.response.dataSize);
    Unlock(d, d.response);
    return 0;
}

// Reads count sectors from first into out; 0 or the error code.
std::uint32_t ReadSectors(Device& d, std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
    if (count == 0 || count > kBlockMaxSectors ||
        std::uint64_t{first} + count > std::uint64_t{0xFFFFFFFFu} + 1) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard guard(d.exchange);
    if (d.response.dataSize < vd::kResponseHeadSize + count * kBlockSectorSize) {
        return ERROR_INVALID_PARAMETER; // the launcher's block cannot carry that many
    }
    Watch(d);
    std::uint32_t error = Exchange(d, vd::kRequestRead, first, static_cast<std::uint16_t>(count));
    if (error == 0) {
        const std::uint8_t* response = d.buffer.data();
        const std::uint32_t status = LoadLe32(response + vd::kResponseStatusOffset);
        if (status == vd::kStatusDelivered &&
            LoadLe32(response + vd::kResponseFirstOffset) == first &&
            LoadLe16(response + vd::kResponseCountOffset) == count) {
            std::memcpy(out, response + vd::kResponseHeadSize, count * kBlockSectorSize);
        } else if (status == vd::kStatusFailed) {
            error = ERROR_READ_FAULT;
        } else {
            error = ERROR_INVALID_DATA; // not the answer to this request
        }
    }
    ++d.reads;
    if (error == 0) {
        d.sectors += count;
    } else {
        ++d.failed;
    }
    if (d.settings.journalReads) {
        Journal(d, {{"kind", "disk_read"},
                    {"device", "DSK"},
                    {"first", first},
                    {"count", count},
                    {"result", error == 0},
                    {"last_error", error}});
    }
    return error;
}

bool Acknowledge(Device& d) {
    std::lock_guard guard(d.exchange);
    return Exchange(d, vd::kRequestAcknowledge, 0, 0) == 0 &&
           LoadLe32(d.buffer.data() + vd::kResponseStatusOffset) == vd::kStatusAcknowledged;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::uintptr_t DSK_Init(const char*, std::uint32_t) {
    return reinterpret_cast<std::uintptr_t>(new (std::nothrow) Device);
}

__attribute__((visibility("default"))) int DSK_Attach(std::uintptr_t device,
                                                      const DriverHost* host) {
    auto* d = reinterpret_cast<Device*>(device);
    if (host->size < sizeof(DriverHost)) {
        return 0; // an instrument without kernel objects for drivers
    }
    d->host = host;
    d->settings = ParseSettings(host->settings);
    bool ok = OpenBlock(*d, vd::kRequestBlockAscii.text, d->request) &&
              OpenBlock(*d, vd::kResponseBlockAscii.text, d->response) &&
              d->request.dataSize >= vd::kRequestSize &&
              d->response.dataSize >= vd::kResponseHeadSize + kBlockSectorSize;
    if (ok) {
        d->buffer.assign(d->response.dataSize, 0);
        ok = Acknowledge(*d);
    }
    if (!ok) {
        Journal(*d, {{"kind", "disk_start"}, {"device", "DSK"}, {"result", false}});
        CloseBlock(*d, d->request);
        CloseBlock(*d, d->response);
        d->host = nullptr;
    }
    return ok ? 1 : 0;
}

__attribute__((visibility("default"))) int DSK_Deinit(std::uintptr_t device) {
    auto* d = reinterpret_cast<Device*>(device);
    if (d->host != nullptr) {
        nlohmann::json entry = {{"kind", "disk_summary"},
                                {"device", "DSK"},
                                {"reads", d->reads.load()},
                                {"sectors", d->sectors.load()},
                                {"failed", d->failed.load()}};
        if (!d->settings.watch.empty()) {
            entry["watch"] = d->settings.watch;
            entry["watch_max_bytes"] = d->watchMaxBytes;
            entry["watch_max_files"] = d->watchMaxFiles;
        }
        Journal(*d, entry);
        CloseBlock(*d, d->request);
        CloseBlock(*d, d->response);
    }
    delete d;
    return 1;
}

__attribute__((visibility("default"))) std::uintptr_t
DSK_Open(std::uintptr_t device, std::uint32_t access, std::uint32_t* error) {
    auto* handle = new (std::nothrow) OpenHandle{reinterpret_cast<Device*>(device), access};
    if (handle == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(handle);
}

__attribute__((visibility("default"))) int DSK_Close(std::uintptr_t open) {
    delete reinterpret_cast<OpenHandle*>(open);
    return 1;
}

__attribute__((visibility("default"))) int
DSK_IOControl(std::uintptr_t open, std::uint32_t code, const std::uint8_t* in, std::uint32_t inSize,
              std::uint8_t* out, std::uint32_t outSize, std::uint32_t* returned,
              std::uint32_t* error) {
    auto* handle = reinterpret_cast<OpenHandle*>(open);
    Device& d = *handle->device;
    *returned = 0;
    if (code == IOCTL_DISK_DEVICE_INFO) {
        if (out == nullptr || outSize < kBlockInfoSize) {
            *error = ERROR_INSUFFICIENT_BUFFER;
            return 0;
        }
        std::memset(out, 0, kBlockInfoSize);
        StoreLe32(out, kBlockSectorSize);
        StoreLe32(out + 4, kBlockFlagReadOnly);
        std::memcpy(out + kBlockInfoProfileOffset, kProfile, std::strlen(kProfile));
        *returned = kBlockInfoSize;
        return 1;
    }
    if (code != IOCTL_DISK_READ) {
        *error = ERROR_NOT_SUPPORTED;
        return 0;
    }
    if ((handle->access & kDriverAccessRead) == 0) {
        *error = ERROR_ACCESS_DENIED;
        return 0;
    }
    if (in == nullptr || inSize < 8) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const std::uint32_t first = LoadLe32(in);
    const std::uint32_t count = LoadLe32(in + 4);
    if (count == 0 || count > kBlockMaxSectors || out == nullptr ||
        outSize < count * kBlockSectorSize) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (d.host == nullptr) {
        *error = ERROR_NOT_READY;
        return 0;
    }
    if (std::uint32_t e = ReadSectors(d, first, count, out); e != 0) {
        *error = e;
        return 0;
    }
    *returned = count * kBlockSectorSize;
    return 1;
}

} // extern "C"
