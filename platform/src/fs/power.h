// The write cache of the persistent volumes (instrument/link/write_cache.h) as the file calls
// see it: each write, flush, create, rename and delete on a persistent volume is a durability
// event, counted and recorded while the configuration models the cache ([power]); with the
// model off every event costs one test of a flag.
#pragma once

#include "instrument/link/write_cache.h"

#include <cstdint>
#include <filesystem>

namespace ce_internal {

// One durability event on the file or name at host. The records of the change go through
// cache(), null when the model is off or host lies on no persistent volume ("\Temp" is RAM
// and the instrument's state is its own). At the event the cut is planned for, the change is
// made and then the power is cut as the object goes: the instrument ends every program. A
// change asked for after the cut waits for that end without being made.
class DurabilityEvent {
  public:
    DurabilityEvent(const char* what, const std::filesystem::path& host);
    ~DurabilityEvent();
    DurabilityEvent(const DurabilityEvent&) = delete;
    DurabilityEvent& operator=(const DurabilityEvent&) = delete;

    instrument::power::WriteCache* cache() const { return cache_; }

  private:
    instrument::power::WriteCache* cache_ = nullptr;
    const char* what_;
    const std::filesystem::path& host_;
    std::uint64_t cutAt_ = 0; // this event's number when the cut comes after it
};

} // namespace ce_internal
