#include "instrument/link/kobject_table.h"

#include "host/unique_fd.h"
#include "instrument/link/instrument_clock.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ce_kobj {
namespace {

constexpr std::uint32_t kMagic = 0x4A424F4B; // "KOBJ"
constexpr std::uint32_t kVersion = 1;
constexpr const char* kTableName = "kobjects";
constexpr const char* kMappingFolder = "kobjects-maps";

void FutexWakeAll(std::uint32_t* word, bool shared) {
    syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

bool InitializeHeader(TableData* data) {
    Header& h = data->header;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&h.lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    h.version = kVersion;
    h.layoutSize = sizeof(TableData);
    h.nextMappingId = 1;
    h.nextSerial = 1;
    h.magic = kMagic;
    return ok;
}

// Makes a complete table under a temporary name and links it into place, so that no process
// ever sees a half-made one. Returns the descriptor of the table in place, or none.
host::UniqueFd CreateTableFile(const std::filesystem::path& stateDir,
                               const std::filesystem::path& path) {
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        return host::UniqueFd();
    }
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temporary =
        stateDir / (std::string(kTableName) + ".new." + std::to_string(getpid()) + "." +
                    std::to_string(counter.fetch_add(1)));
    host::UniqueFd fd(open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        return fd;
    }
    bool made = false;
    if (ftruncate(fd.Get(), sizeof(TableData)) == 0) {
        void* memory =
            mmap(nullptr, sizeof(TableData), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        if (memory != MAP_FAILED) {
            made = InitializeHeader(static_cast<TableData*>(memory));
            munmap(memory, sizeof(TableData));
        }
    }
    int saved = errno;
    if (made && link(temporary.c_str(), path.c_str()) != 0) {
        saved = errno;
        made = false;
    }
    unlink(temporary.c_str());
    if (!made) {
        fd.Reset();
        errno = saved;
    }
    return fd;
}

} // namespace

bool SpinningHelps() {
    static const bool helps = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return helps;
}

void Signal(SyncWords& words, bool shared) {
    Atomic(words.seq).fetch_add(1);
    ce_clock::InstrumentClock::NoteActivity(); // a wait may end: the clock must not skip yet
    if (Atomic(words.waiters).load() != 0) {
        FutexWakeAll(&words.seq, shared);
    }
}

bool AbandonMutex(SyncWords& words, std::uint64_t owner, bool shared) {
    std::uint64_t expected = owner;
    if (!Atomic(words.owner).compare_exchange_strong(expected, kAbandonedOwner)) {
        return false;
    }
    Signal(words, shared);
    return true;
}

bool AbandonMutexOfProcess(SyncWords& words, int pid) {
    std::uint64_t owner = Atomic(words.owner).load();
    if (owner == 0 || owner == kAbandonedOwner || OwnerPid(owner) != pid) {
        return false;
    }
    // Nobody else can change a mutex that a dead process holds.
    return AbandonMutex(words, owner, true);
}

std::uint32_t NameHash(std::u16string_view name) {
    std::uint32_t hash = 2166136261u;
    for (char16_t c : name) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

std::shared_ptr<Table> Table::Open(const std::filesystem::path& stateDir, bool create) {
    std::filesystem::path path = stateDir / kTableName;
    host::UniqueFd fd;
    for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
        fd.Reset(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (fd || errno != ENOENT || !create) {
            break;
        }
        fd = CreateTableFile(stateDir, path);
        if (!fd && errno != EEXIST) {
            return nullptr; // else another process made it first: open that one
        }
    }
    if (!fd) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || st.st_size != static_cast<off_t>(sizeof(TableData))) {
        fd.Reset();
        errno = EINVAL;
        return nullptr;
    }
    void* memory =
        mmap(nullptr, sizeof(TableData), PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
    int saved = errno;
    fd.Reset();
    if (memory == MAP_FAILED) {
        errno = saved;
        return nullptr;
    }
    auto* data = static_cast<TableData*>(memory);
    if (data->header.magic != kMagic || data->header.version != kVersion ||
        data->header.layoutSize != sizeof(TableData)) {
        munmap(memory, sizeof(TableData));
        errno = EINVAL;
        return nullptr;
    }
    std::shared_ptr<Table> table(new Table);
    table->stateDir_ = stateDir;
    table->data_ = data;
    table->device_ = st.st_dev;
    table->inode_ = st.st_ino;
    return table;
}

void Table::Remove(const std::filesystem::path& stateDir) {
    std::error_code ignored;
    std::filesystem::remove(stateDir / kTableName, ignored);
    std::filesystem::remove_all(stateDir / kMappingFolder, ignored);
}

Table::~Table() {
    if (data_ != nullptr) {
        munmap(data_, sizeof(TableData));
    }
}

bool Table::IsCurrent() const {
    struct stat st {};
    return stat((stateDir_ / kTableName).c_str(), &st) == 0 && st.st_dev == device_ &&
           st.st_ino == inode_;
}

std::filesystem::path Table::MappingFolder() const {
    return stateDir_ / kMappingFolder;
}

std::filesystem::path Table::MappingPath(std::uint32_t id) const {
    return MappingFolder() / std::to_string(id);
}

Table::Lock::Lock(Table& table) : table_(table) {
    int rc = pthread_mutex_lock(&table_.data_->header.lock);
    if (rc == EOWNERDEAD) {
        // Its holder died within a few stores of a table change; the table stays usable.
        pthread_mutex_consistent(&table_.data_->header.lock);
    }
}

Table::Lock::~Lock() {
    pthread_mutex_unlock(&table_.data_->header.lock);
}

int Table::FindNamed(std::u16string_view name) const {
    std::uint32_t hash = NameHash(name);
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        const Slot& s = data_->slots[i];
        if (s.kind != Kind::Free && s.kind != Kind::Process && s.nameLength == name.size() &&
            s.nameHash == hash &&
            std::memcmp(s.name, name.data(), name.size() * sizeof(char16_t)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Table::Allocate(Kind kind, std::u16string_view name) {
    if (name.size() > kMaxNameLength) {
        return -1;
    }
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        Slot& s = data_->slots[i];
        if (s.kind != Kind::Free) {
            continue;
        }
        std::uint32_t generation = s.generation;
        std::memset(static_cast<void*>(&s), 0, offsetof(Slot, sync));
        s.generation = generation;
        s.kind = kind;
        s.nameLength = static_cast<std::uint32_t>(name.size());
        s.nameHash = NameHash(name);
        if (!name.empty()) {
            std::memcpy(s.name, name.data(), name.size() * sizeof(char16_t));
        }
        s.name[name.size()] = 0;
        // Nobody waits on a free slot, but the words are only ever touched atomically.
        Atomic(s.sync.owner).store(0);
        Atomic(s.sync.signalled).store(0);
        Atomic(s.sync.value).store(0);
        Atomic(s.sync.recursion).store(0);
        Atomic(s.sync.waiters).store(0);
        return static_cast<int>(i);
    }
    return -1;
}

bool Table::AddReference(std::uint32_t index, int pid, std::uint32_t count) {
    Holder* unused = nullptr;
    for (Holder& h : data_->holders) {
        if (h.slotPlusOne == index + 1 && h.pid == pid) {
            h.count += count;
            data_->slots[index].refs += count;
            return true;
        }
        if (h.slotPlusOne == 0 && unused == nullptr) {
            unused = &h;
        }
    }
    if (unused == nullptr) {
        return false;
    }
    unused->pid = pid;
    unused->count = count;
    unused->slotPlusOne = index + 1;
    data_->slots[index].refs += count;
    return true;
}

void Table::DropReference(std::uint32_t index, int pid) {
    for (Holder& h : data_->holders) {
        if (h.slotPlusOne == index + 1 && h.pid == pid) {
            if (--h.count == 0) {
                h.slotPlusOne = 0;
            }
            Slot& s = data_->slots[index];
            if (s.refs > 0 && --s.refs == 0) {
                Free(index);
            }
            return;
        }
    }
}

int Table::FindProcess(int pid, int opener, bool* adopt) const {
    int running = -1;
    int latest = -1;
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        const Slot& s = data_->slots[i];
        if (s.kind != Kind::Process || s.pid != pid) {
            continue;
        }
        if (s.adoptable != 0 && s.adoptOwner == opener) {
            *adopt = true;
            return static_cast<int>(i);
        }
        std::uint32_t ended = Atomic(const_cast<Slot&>(s).sync.signalled).load();
        if (ended == 0 && (running < 0 || s.serial > data_->slots[running].serial)) {
            running = static_cast<int>(i);
        }
        if (latest < 0 || s.serial > data_->slots[latest].serial) {
            latest = static_cast<int>(i);
        }
    }
    *adopt = false;
    return running >= 0 ? running : latest;
}

void Table::ReapProcess(int pid) {
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        if (data_->slots[i].kind == Kind::Mutex) {
            AbandonMutexOfProcess(data_->slots[i].sync, pid);
        }
    }
    for (Holder& h : data_->holders) {
        if (h.slotPlusOne == 0 || h.pid != pid) {
            continue;
        }
        std::uint32_t index = h.slotPlusOne - 1;
        Slot& s = data_->slots[index];
        if (s.kind == Kind::Process && s.adoptOwner == pid) {
            s.adoptable = 0;
        }
        s.refs = s.refs > h.count ? s.refs - h.count : 0;
        h.slotPlusOne = 0;
        h.count = 0;
        if (s.refs == 0) {
            Free(index);
        }
    }
}

void Table::Free(std::uint32_t index) {
    for (Holder& h : data_->holders) {
        if (h.slotPlusOne == index + 1) {
            h = Holder{};
        }
    }
    Slot& s = data_->slots[index];
    if (s.kind == Kind::Mapping) {
        unlink(MappingPath(s.mappingId).c_str());
    }
    s.kind = Kind::Free;
    s.nameLength = 0;
    s.refs = 0;
    ++s.generation;
}

} // namespace ce_kobj
