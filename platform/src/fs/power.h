// The write cache of the persistent volumes (instrument/link/write_cache.h) as the file calls
// and the registry see it: each write, flush, create, rename and delete on a persistent volume,
// and each change of the registry's store, is a durability event, counted and recorded while
// the configuration models the cache ([power]); with the model off every event costs one test
// of a flag.
#pragma once

#include "host/replace_file.h"
#include "instrument/link/write_cache.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ce_internal {

// One durability event on the file or name at host. The records of the change go through
// cache(), null when the model is off or host lies on no persistent volume ("\Temp" is RAM
// and the instrument's state is its own). At the event the cut is planned for, the change is
// made and then the power is cut as the object goes: the instrument ends every program. A
// change asked for after the cut waits for that end without being made.
class DurabilityEvent {
  public:
    DurabilityEvent(const char* what, const std::filesystem::path& host);
    // An event of the instrument's own persistent state at host (under the state folder),
    // journalled with shown as its path.
    DurabilityEvent(const char* what, const std::filesystem::path& host, std::string shown);
    ~DurabilityEvent();
    DurabilityEvent(const DurabilityEvent&) = delete;
    DurabilityEvent& operator=(const DurabilityEvent&) = delete;

    instrument::power::WriteCache* cache() const { return cache_; }
    // The records a flush of host makes durable: cache(), but null on a volume that ignores
    // flushes (a disk that lies keeps everything in its write cache).
    instrument::power::WriteCache* flushedCache() const;

  private:
    void Count();

    instrument::power::WriteCache* cache_ = nullptr;
    const char* what_;
    const std::filesystem::path& host_;
    std::optional<std::string> shown_; // the path journalled, for the instrument's own state
    std::uint64_t cutAt_ = 0;          // this event's number when the cut comes after it
};

// The registry's store as the platform changes it: each change is one durability event
// ("registry", journalled with the key), made at the rename of the store's file. The change is
// recorded before the rename and durable once the state folder is flushed after it, so that a
// power cut in between (at that event, or while another program cuts) puts the store back as
// it was.
class RegistryReplace final : public host::ReplaceSteps {
  public:
    explicit RegistryReplace(std::string key) : key_(std::move(key)) {}
    void BeforeRename(const std::filesystem::path& temp,
                      const std::filesystem::path& target) override;
    void AfterRename() override;
    void FolderFlushed(const std::filesystem::path& folder) override;

  private:
    std::string key_;
    std::filesystem::path target_;
    std::optional<DurabilityEvent> event_;
    instrument::power::WriteCache* cache_ = nullptr;
};

} // namespace ce_internal
