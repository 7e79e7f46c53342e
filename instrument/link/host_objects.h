// Named kernel objects as the instrument itself uses them: its loaded drivers meet programs
// through named events, mutexes and file mappings (a disk driver and the launcher exchange
// sectors that way). The objects are the programs' own, in the instrument's object table;
// the references are held under the instrument's process id, so that they live until the
// driver closes them or its HostObjects goes, whatever becomes of the programs.
//
// Rules: the open objects (objects_) change only under lock_, and an object is looked up and
// copied out under it; waits, sets and resets work on the object's wait words, which are
// shared with the programs and used through atomics only (kobject_table.h). A handle closed
// while another thread waits on it ends that wait as failed at its next wake at the latest,
// because the waiting thread keeps its own copy of the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace ce_kobj {

class Table;

// The wait results, as the platform's waits give them.
inline constexpr std::uint32_t kHostWaitObject0 = 0;
inline constexpr std::uint32_t kHostWaitTimeout = 258;
inline constexpr std::uint32_t kHostWaitFailed = 0xFFFFFFFFu;
inline constexpr std::uint32_t kHostWaitMaxObjects = 64;

class HostObjects {
  public:
    explicit HostObjects(std::filesystem::path stateDir);
    ~HostObjects();
    HostObjects(const HostObjects&) = delete;
    HostObjects& operator=(const HostObjects&) = delete;

    // Each opens an existing named object; a handle above 0, or 0 with *error set
    // (ERROR_FILE_NOT_FOUND when there is none of that name, ERROR_INVALID_HANDLE for another
    // kind).
    std::uint32_t OpenEvent(std::u16string_view name, std::uint32_t* error);
    std::uint32_t OpenMutex(std::u16string_view name, std::uint32_t* error);
    // A mapping, mapped whole for reading and writing: *base and *size describe the view,
    // which stays valid until the handle is closed.
    std::uint32_t OpenMapping(std::u16string_view name, void** base, std::uint64_t* size,
                              std::uint32_t* error);

    bool SetEvent(std::uint32_t handle);
    bool ResetEvent(std::uint32_t handle);
    // Waits for any one of the objects up to ms milliseconds (0xFFFFFFFF is refused: every
    // wait of the instrument is bounded). kHostWaitObject0 + index of the one that ended the
    // wait (an abandoned mutex counts as taken), kHostWaitTimeout, or kHostWaitFailed.
    std::uint32_t Wait(const std::uint32_t* handles, std::uint32_t count, std::uint32_t ms);
    bool ReleaseMutex(std::uint32_t handle);
    void Close(std::uint32_t handle);

    // How many handles are open (for tests and the driver's clean-up check).
    std::size_t OpenCount();

    struct Object;

  private:
    std::uint32_t Open(std::uint32_t kind, std::u16string_view name, std::uint32_t* error,
                       void** base, std::uint64_t* size);
    std::shared_ptr<Object> Find(std::uint32_t handle);

    const std::filesystem::path stateDir_;
    std::mutex lock_;
    std::map<std::uint32_t, std::shared_ptr<Object>> objects_;
    std::uint32_t next_ = 1;
};

} // namespace ce_kobj
