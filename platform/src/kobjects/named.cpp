// The shared object table of the instrument this process runs on, and references into it.
#include "core/runtime.h"
#include "kobjects/identity.h"
#include "kobjects/objects.h"

#include "ce/kernel.h"

#include <cerrno>
#include <mutex>

namespace ce_internal {

using ce_kobj::Kind;
using ce_kobj::Table;

NamedRef::NamedRef(std::shared_ptr<ce_kobj::Table> table, std::uint32_t index,
                   std::uint32_t generation)
    : table_(std::move(table)), index_(index), generation_(generation) {}

NamedRef::~NamedRef() {
    Drop();
}

// The source is left without a table, so its destructor's Drop returns at once and the reference
// is given back just once.
NamedRef::NamedRef(NamedRef&& other) noexcept
    : table_(std::move(other.table_)), index_(other.index_), generation_(other.generation_) {
    other.table_.reset();
}

// The reference held so far is given back before the new one is taken over. Without the self
// check, Drop would release the very reference being assigned.
NamedRef& NamedRef::operator=(NamedRef&& other) noexcept {
    if (this != &other) {
        Drop();
        table_ = std::move(other.table_);
        index_ = other.index_;
        generation_ = other.generation_;
        other.table_.reset();
    }
    return *this;
}

void NamedRef::Drop() {
    if (!table_) {
        return;
    }
    {
        Table::Lock lock(*table_);
        // A different generation means that the slot no longer holds the object this reference was
        // taken on, so its count is left alone.
        if (table_->At(index_).generation == generation_) {
            table_->DropReference(index_, CurrentPid());
        }
    }
    table_.reset();
}

// The view points into the caller's string and is valid only as long as that is.
bool ParseObjectName(LPCWSTR name, std::u16string_view& out) {
    out = {};
    if (name == nullptr) {
        return true;
    }
    std::size_t length = 0;
    while (name[length] != 0) {
        // A name of exactly kMaxNameLength characters passes; the count is tested as it grows, so
        // a longer one is read no further than needed.
        if (++length > ce_kobj::kMaxNameLength) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
    }
    out = std::u16string_view(name, length);
    return true;
}

std::shared_ptr<Table> CurrentTable() {
    struct Current {
        std::mutex lock;
        std::shared_ptr<Table> table;
    };
    static Current* current = new Current; // handles may still be made and closed during exit
    if (DeviceRoot().empty()) {
        SetLastError(ERROR_NOT_READY); // not on an instrument: there is no namespace
        return nullptr;
    }
    std::filesystem::path stateDir = StateDir();
    std::lock_guard guard(current->lock);
    // A reset of the instrument removes the table; objects made after it use the new one.
    if (current->table && current->table->StateDir() == stateDir && current->table->IsCurrent()) {
        return current->table;
    }
    auto table = Table::Open(stateDir, true);
    if (!table) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_GEN_FAILURE);
        return nullptr;
    }
    current->table = table;
    return table;
}

// Search, creation and reference counting happen under one hold of the table lock, so two callers
// creating the same name can't both get a new slot: the second finds the first one's and gets
// Existed.
OpenOutcome OpenNamedObject(Kind kind, std::u16string_view name, const SlotInit& create,
                            NamedRef& ref, SlotInfo* info) {
    auto table = CurrentTable();
    if (!table) {
        return OpenOutcome::Failed;
    }
    int pid = CurrentPid();
    Table::Lock lock(*table);
    int index = table->FindNamed(name);
    if (index >= 0) {
        ce_kobj::Slot& slot = table->At(static_cast<std::uint32_t>(index));
        // Names are shared by all kinds, so an event can't be opened under a mutex's name.
        if (slot.kind != kind) {
            SetLastError(ERROR_INVALID_HANDLE);
            return OpenOutcome::Failed;
        }
        if (!table->AddReference(static_cast<std::uint32_t>(index), pid)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return OpenOutcome::Failed;
        }
        if (info != nullptr) {
            *info = {slot.manualReset, slot.protect, slot.mappingId, slot.mappingSize};
        }
        // The callers pass an empty ref, for which the assignment's Drop returns early. One that
        // still held an object would take a table lock while this one is held.
        ref = NamedRef(table, static_cast<std::uint32_t>(index), slot.generation);
        return OpenOutcome::Existed;
    }
    // OpenEventW passes nullptr, which makes an empty function: open only, never create.
    if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return OpenOutcome::Failed;
    }
    index = table->Allocate(kind, name);
    if (index < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return OpenOutcome::Failed;
    }
    auto u = static_cast<std::uint32_t>(index);
    ce_kobj::Slot& slot = table->At(u);
    DWORD error = create(*table, slot);
    // The reference is added only if create succeeded. Either failure ends in Discard below, so no
    // half-made slot stays findable under the name.
    if (error == 0 && !table->AddReference(u, pid)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != 0) {
        table->Discard(u);
        SetLastError(error);
        return OpenOutcome::Failed;
    }
    // Read after create has run, so the caller gets the values just filled in.
    if (info != nullptr) {
        *info = {slot.manualReset, slot.protect, slot.mappingId, slot.mappingSize};
    }
    ref = NamedRef(table, u, slot.generation);
    return OpenOutcome::Created;
}

} // namespace ce_internal
