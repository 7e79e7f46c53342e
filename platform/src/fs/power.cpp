#include "fs/power.h"

#include "core/connection.h"
#include "core/runtime.h"
#include "fs/faults.h"
#include "instrument/link/cepath.h"
#include "instrument/link/utf.h"

#include <memory>
#include <mutex>
#include <unistd.h>

namespace ce_internal {
namespace fs = std::filesystem;
using instrument::power::Counter;
using instrument::power::WriteCache;

namespace {

// The cache of the root the process runs on (tests change the root); made at its first use.
struct ProcessCache {
    std::mutex lock;
    fs::path root;
    std::unique_ptr<WriteCache> cache;
    Counter* counter = nullptr;
};

ProcessCache& processCache() {
    static ProcessCache* c = new ProcessCache; // files may be written during exit
    return *c;
}

bool OnPersistentVolume(const fs::path& host) {
    const fs::path relative = host.lexically_relative(DeviceRoot());
    if (relative.empty() || relative.native()[0] == '.') {
        return false; // outside the root, the root itself, or the instrument's state
    }
    return !instrument::IsOnRamVolume(DeviceRoot(), host);
}

[[noreturn]] void WaitForTheEnd() {
    for (;;) {
        ::pause();
    }
}

} // namespace

DurabilityEvent::DurabilityEvent(const char* what, const fs::path& host)
    : what_(what), host_(host) {
    if (!InstrumentConfig().power.On() || DeviceRoot().empty() || !OnPersistentVolume(host)) {
        return;
    }
    Count();
}

DurabilityEvent::DurabilityEvent(const char* what, const fs::path& host, std::string shown)
    : what_(what), host_(host), shown_(std::move(shown)) {
    if (!InstrumentConfig().power.On() || DeviceRoot().empty()) {
        return;
    }
    Count();
}

void DurabilityEvent::Count() {
    const instrument::PowerModel& power = InstrumentConfig().power;
    ProcessCache& c = processCache();
    {
        std::lock_guard guard(c.lock);
        if (!c.cache || c.root != DeviceRoot()) {
            c.root = DeviceRoot();
            c.cache = std::make_unique<WriteCache>(c.root, StateDir(), power.torn);
            c.counter = instrument::power::MapCounter(StateDir());
        }
        cache_ = c.cache.get();
    }
    Counter* counter = c.counter;
    if (counter == nullptr) {
        return;
    }
    const std::uint64_t n = __atomic_add_fetch(&counter->events, 1, __ATOMIC_SEQ_CST);
    const std::uint64_t cutAt = __atomic_load_n(&counter->cutAt, __ATOMIC_SEQ_CST);
    if (cutAt == 0 || n < cutAt) {
        return;
    }
    if (n > cutAt) {
        WaitForTheEnd(); // the power is off: nothing more reaches the disk
    }
    __atomic_store_n(&counter->cutDone, 1, __ATOMIC_SEQ_CST);
    cutAt_ = n;
}

instrument::power::WriteCache* DurabilityEvent::flushedCache() const {
    return cache_ != nullptr && !VolumeIgnoresFlushes(host_) ? cache_ : nullptr;
}

DurabilityEvent::~DurabilityEvent() {
    if (cutAt_ == 0) {
        return;
    }
    std::string path;
    if (shown_) {
        path = *shown_;
    } else {
        instrument::Utf16ToUtf8(instrument::HostToCePath(DeviceRoot(), host_), path, false);
    }
    namespace request = instrument::request;
    instrument::Json reply;
    if (CallInstrument({{request::kOp, request::PowerCut::kName},
                        {request::PowerCut::kEvent, what_},
                        {request::PowerCut::kCount, cutAt_},
                        {request::PowerCut::kPath, path}},
                       reply)) {
        WaitForTheEnd();
    }
}

void RegistryReplace::BeforeRename(const fs::path& temp, const fs::path& target) {
    target_ = target;
    event_.emplace("registry", target_, key_);
    cache_ = event_->cache();
    if (cache_ != nullptr) {
        cache_->BeforePlace(target, temp);
    }
}

void RegistryReplace::AfterRename() {
    event_.reset(); // a cut planned at this event comes here, before the folder's flush
}

void RegistryReplace::FolderFlushed(const fs::path& folder) {
    if (cache_ != nullptr) {
        cache_->FolderFlushed(folder);
    }
}

} // namespace ce_internal
