#include "instrument/link/host_objects.h"

#include "instrument/link/kobject_table.h"
#include "wire/error_codes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ce_kobj {

struct HostObjects::Object {
    std::shared_ptr<Table> table;
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    Kind kind = Kind::Free;
    bool manualReset = false;
    void* base = nullptr;
    std::size_t length = 0;

    SyncWords& Words() const { return table->At(index).sync; }

    ~Object() {
        if (base != nullptr) {
            munmap(base, length);
        }
        if (table) {
            Table::Lock lock(*table);
            if (table->At(index).generation == generation) {
                table->DropReference(index, getpid());
            }
        }
    }
};

namespace {

std::uint64_t Me() {
    return OwnerId(getpid(), static_cast<int>(gettid()));
}

enum class Outcome { NotYet, Taken };

// Takes the object for the thread `me` (Me()) if it is signalled or free.
Outcome TryTake(const HostObjects::Object& object, std::uint64_t me) {
    SyncWords& words = object.Words();
    if (object.kind == Kind::Event) {
        if (object.manualReset) {
            return Atomic(words.signalled).load() != 0 ? Outcome::Taken : Outcome::NotYet;
        }
        std::uint32_t set = 1;
        return Atomic(words.signalled).compare_exchange_strong(set, 0) ? Outcome::Taken
                                                                       : Outcome::NotYet;
    }
    std::uint64_t owner = Atomic(words.owner).load();
    if (owner == me) {
        Atomic(words.recursion).fetch_add(1);
        return Outcome::Taken;
    }
    if ((owner != 0 && owner != kAbandonedOwner) ||
        !Atomic(words.owner).compare_exchange_strong(owner, me)) {
        return Outcome::NotYet;
    }
    Atomic(words.recursion).store(1);
    return Outcome::Taken;
}

timespec Deadline(std::uint32_t ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = now.tv_nsec + static_cast<long long>(ms % 1000) * 1000000;
    return timespec{static_cast<time_t>(now.tv_sec + ms / 1000 + ns / 1000000000),
                    static_cast<long>(ns % 1000000000)};
}

bool Passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

} // namespace

HostObjects::HostObjects(std::filesystem::path stateDir) : stateDir_(std::move(stateDir)) {}

HostObjects::~HostObjects() {
    std::map<std::uint32_t, std::shared_ptr<Object>> objects;
    {
        std::lock_guard guard(lock_);
        objects.swap(objects_);
    }
}

std::uint32_t HostObjects::Open(std::uint32_t kindWord, std::u16string_view name,
                                std::uint32_t* error, void** base, std::uint64_t* size) {
    const auto kind = static_cast<Kind>(kindWord);
    if (name.empty() || name.size() > kMaxNameLength) {
        *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // The table of the programs now running: a reset makes a new one.
    std::shared_ptr<Table> table = Table::Open(stateDir_, true);
    if (!table) {
        *error = ERROR_GEN_FAILURE;
        return 0;
    }
    auto object = std::make_shared<Object>();
    std::uint32_t mappingId = 0;
    std::uint64_t mappingSize = 0;
    {
        Table::Lock lock(*table);
        const int found = table->FindNamed(name);
        if (found < 0) {
            *error = ERROR_FILE_NOT_FOUND;
            return 0;
        }
        const auto index = static_cast<std::uint32_t>(found);
        Slot& slot = table->At(index);
        if (slot.kind != kind) {
            *error = ERROR_INVALID_HANDLE;
            return 0;
        }
        if (!table->AddReference(index, getpid())) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        object->table = table;
        object->index = index;
        object->generation = slot.generation;
        object->kind = kind;
        object->manualReset = slot.manualReset != 0;
        mappingId = slot.mappingId;
        mappingSize = slot.mappingSize;
    }
    if (kind == Kind::Mapping) {
        // The reference keeps the memory file in place while it is mapped.
        const int fd = open(table->MappingPath(mappingId).c_str(), O_RDWR | O_CLOEXEC);
        void* view = MAP_FAILED;
        if (fd >= 0 && mappingSize > 0 && mappingSize <= SIZE_MAX) {
            view = mmap(nullptr, static_cast<std::size_t>(mappingSize), PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd, 0);
        }
        if (fd >= 0) {
            close(fd);
        }
        if (view == MAP_FAILED) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
            return 0; // the object drops its reference
        }
        object->base = view;
        object->length = static_cast<std::size_t>(mappingSize);
        *base = view;
        *size = mappingSize;
    }
    std::lock_guard guard(lock_);
    const std::uint32_t handle = next_++;
    objects_[handle] = std::move(object);
    *error = 0;
    return handle;
}

std::uint32_t HostObjects::OpenEvent(std::u16string_view name, std::uint32_t* error) {
    return Open(static_cast<std::uint32_t>(Kind::Event), name, error, nullptr, nullptr);
}

std::uint32_t HostObjects::OpenMutex(std::u16string_view name, std::uint32_t* error) {
    return Open(static_cast<std::uint32_t>(Kind::Mutex), name, error, nullptr, nullptr);
}

std::uint32_t HostObjects::OpenMapping(std::u16string_view name, void** base, std::uint64_t* size,
                                       std::uint32_t* error) {
    return Open(static_cast<std::uint32_t>(Kind::Mapping), name, error, base, size);
}

std::shared_ptr<HostObjects::Object> HostObjects::Find(std::uint32_t handle) {
    std::lock_guard guard(lock_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

bool HostObjects::SetEvent(std::uint32_t handle) {
    auto object = Find(handle);
    if (!object || object->kind != Kind::Event) {
        return false;
    }
    SyncWords& words = object->Words();
    if (Atomic(words.signalled).exchange(1) == 0) {
        Signal(words, true);
    }
    return true;
}

bool HostObjects::ResetEvent(std::uint32_t handle) {
    auto object = Find(handle);
    if (!object || object->kind != Kind::Event) {
        return false;
    }
    Atomic(object->Words().signalled).store(0);
    return true;
}

bool HostObjects::ReleaseMutex(std::uint32_t handle) {
    auto object = Find(handle);
    if (!object || object->kind != Kind::Mutex) {
        return false;
    }
    SyncWords& words = object->Words();
    if (Atomic(words.owner).load() != Me()) {
        return false;
    }
    if (Atomic(words.recursion).fetch_sub(1) > 1) {
        return true;
    }
    Atomic(words.owner).store(0);
    Signal(words, true);
    return true;
}

std::uint32_t HostObjects::Wait(const std::uint32_t* handles, std::uint32_t count,
                                std::uint32_t ms) {
    if (handles == nullptr || count == 0 || count > kHostWaitMaxObjects || ms == 0xFFFFFFFFu) {
        return kHostWaitFailed;
    }
    std::array<std::shared_ptr<Object>, kHostWaitMaxObjects> objects;
    for (std::uint32_t i = 0; i < count; ++i) {
        objects[i] = Find(handles[i]);
        if (!objects[i] || (objects[i]->kind != Kind::Event && objects[i]->kind != Kind::Mutex)) {
            return kHostWaitFailed;
        }
    }
    const timespec deadline = Deadline(ms);
    std::uint32_t result = kHostWaitTimeout;
    const std::uint64_t me = Me(); // once: the looks below are many
    const auto takeAny = [&] {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (TryTake(*objects[i], me) == Outcome::Taken) {
                result = kHostWaitObject0 + i;
                return true;
            }
        }
        return false;
    };
    // Signalled already, or within the spin: taken without counting as a waiter, so that
    // the other side's signal needs no wake.
    if (takeAny() || SpinUntil(std::min<std::chrono::steady_clock::duration>(
                                   kSpinBeforeSleep, std::chrono::milliseconds(ms)),
                               takeAny)) {
        return result;
    }
    std::array<futex_waitv, kHostWaitMaxObjects> entries{};
    for (std::uint32_t i = 0; i < count; ++i) {
        Atomic(objects[i]->Words().waiters).fetch_add(1);
    }
    for (;;) {
        for (std::uint32_t i = 0; i < count; ++i) {
            SyncWords& words = objects[i]->Words();
            entries[i].val = Atomic(words.seq).load();
            entries[i].uaddr = reinterpret_cast<std::uintptr_t>(&words.seq);
            entries[i].flags = FUTEX_32;
            entries[i].__reserved = 0;
        }
        if (takeAny()) {
            break;
        }
        if (Passed(deadline)) {
            break;
        }
        long rc = syscall(SYS_futex_waitv, entries.data(), count, 0, &deadline, CLOCK_MONOTONIC);
        if (rc < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            result = kHostWaitFailed;
            break;
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Atomic(objects[i]->Words().waiters).fetch_sub(1);
    }
    return result;
}

void HostObjects::Close(std::uint32_t handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard guard(lock_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) {
            return;
        }
        object = std::move(it->second);
        objects_.erase(it);
    }
    // Dropped outside lock_: the table lock is taken then.
}

std::size_t HostObjects::OpenCount() {
    std::lock_guard guard(lock_);
    return objects_.size();
}

} // namespace ce_kobj
