// The kernel objects behind handles: events, mutexes, file mappings, threads and processes.
// A named object lives in the instrument's shared object table and the handle holds one of
// its references; an unnamed one lives in this process.
#pragma once

#include "ce/types.h"
#include "core/handles.h"
#include "instrument/link/kobject_table.h"

#include <functional>
#include <memory>
#include <string_view>

namespace ce_internal {

using ce_kobj::SyncWords;

// One reference of this process to a slot of the shared table; dropping it is closing it.
class NamedRef {
  public:
    NamedRef() = default;
    NamedRef(std::shared_ptr<ce_kobj::Table> table, std::uint32_t index, std::uint32_t generation);
    ~NamedRef();
    NamedRef(NamedRef&& other) noexcept;
    NamedRef& operator=(NamedRef&& other) noexcept;
    NamedRef(const NamedRef&) = delete;
    NamedRef& operator=(const NamedRef&) = delete;

    explicit operator bool() const { return table_ != nullptr; }
    ce_kobj::Table& ObjectTable() const { return *table_; }
    ce_kobj::Slot& Slot() const { return table_->At(index_); }

  private:
    void Drop();

    std::shared_ptr<ce_kobj::Table> table_;
    std::uint32_t index_ = 0;
    std::uint32_t generation_ = 0;
};

// Checks an object name: an empty view for no name (null or ""), false with the last error
// for a name that is too long.
bool ParseObjectName(LPCWSTR name, std::u16string_view& out);

// The object table of the instrument this process runs on; null with the last error set.
std::shared_ptr<ce_kobj::Table> CurrentTable();

enum class OpenOutcome { Created, Existed, Failed };

// What a new handle needs to know of an object's slot.
struct SlotInfo {
    std::uint32_t manualReset = 0;
    std::uint32_t protect = 0;
    std::uint32_t mappingId = 0;
    std::uint64_t mappingSize = 0;
};

// Looks a name up in the table and takes a reference to it. An object of that kind: Existed,
// with `info` taken from its slot. Another kind: Failed with ERROR_INVALID_HANDLE. No such
// name: with `create` empty, Failed with ERROR_FILE_NOT_FOUND; else a new slot is made and
// `create` fills it in under the table lock (returning 0, or an error that undoes it).
using SlotInit = std::function<DWORD(ce_kobj::Table&, ce_kobj::Slot&)>;
OpenOutcome OpenNamedObject(ce_kobj::Kind kind, std::u16string_view name, const SlotInit& create,
                            NamedRef& ref, SlotInfo* info);

enum class WaitKind { Event, Mutex, Ended };

// Anything a wait can be on. Words() are in the shared table for named objects and
// processes, and in process memory otherwise.
class WaitableObject : public HandleObject {
  public:
    WaitableObject(WaitKind kind, SyncWords* words, bool shared, bool manualReset)
        : kind_(kind), words_(words), shared_(shared), manualReset_(manualReset) {}
    WaitKind GetWaitKind() const { return kind_; }
    SyncWords& Words() const { return *words_; }
    bool Shared() const { return shared_; }
    bool ManualReset() const { return manualReset_; }

  private:
    WaitKind kind_;
    SyncWords* words_;
    bool shared_;
    bool manualReset_;
};

class EventObject final : public WaitableObject {
  public:
    // Unnamed.
    EventObject(bool manualReset, bool initialState);
    // Named: the words are in the slot that ref holds.
    EventObject(NamedRef ref, bool manualReset);
    const char* Kind() const override { return "event"; }

  private:
    SyncWords local_{};
    NamedRef ref_;
};

class MutexObject final : public WaitableObject {
  public:
    MutexObject();
    explicit MutexObject(NamedRef ref);
    const char* Kind() const override { return "mutex"; }

  private:
    SyncWords local_{};
    NamedRef ref_;
};

class ProcessObject final : public WaitableObject {
  public:
    ProcessObject(NamedRef ref, int pid);
    const char* Kind() const override { return "process"; }
    int Pid() const { return pid_; }

  private:
    NamedRef ref_;
    int pid_;
};

class MappingObject final : public HandleObject {
  public:
    MappingObject(NamedRef ref, int fd, std::uint64_t size, bool readOnly);
    ~MappingObject() override;
    const char* Kind() const override { return "file mapping"; }
    int Descriptor() const { return fd_; }
    std::uint64_t Size() const { return size_; }
    bool ReadOnly() const { return readOnly_; }

  private:
    NamedRef ref_;
    int fd_;
    std::uint64_t size_;
    bool readOnly_;
};

// Mutex ownership of the calling thread (mutexes.cpp).
// Tries to take the mutex for the calling thread; abandoned tells whether its last owner
// ended holding it.
bool TryAcquireMutex(const std::shared_ptr<WaitableObject>& mutex, bool& abandoned);
// Abandons every mutex the calling thread still holds; run when a thread ends.
void AbandonOwnedMutexes();

} // namespace ce_internal
