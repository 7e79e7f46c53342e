#include "storage_manager.h"

#include "fat/fat_volume.h"
#include "host/replace_file.h"
#include "host/unique_fd.h"
#include "instrument/link/cepath.h"
#include "instrument/link/driver_abi.h"
#include "instrument/link/registry_store.h"
#include "instrument/link/utf.h"
#include "wire/block_driver.h"
#include "wire/byte_order.h"
#include "wire/error_codes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace instrument {

namespace {

constexpr const char* kMountsFile = "mounts";
constexpr const char* kProfilesKey = "HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles";

// The sectors of a block driver, read through one open handle of it.
class DriverSectors final : public fat::SectorSource {
  public:
    explicit DriverSectors(std::unique_ptr<DeviceContext> handle) : handle_(std::move(handle)) {}

    bool ReadSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* out) override {
        if (count == 0 || count > kBlockMaxSectors) {
            return false;
        }
        // The request is two little-endian 32-bit words, first sector and then count: sector 2,
        // count 1 goes out as 02 00 00 00 01 00 00 00.
        std::string in(8, '\0');
        wire::StoreLe32(in.data(), first);
        wire::StoreLe32(in.data() + 4, count);
        const std::uint32_t bytes = count * kBlockSectorSize;
        IoResult r = handle_->IoControl(IOCTL_DISK_READ, in, bytes, true, {});
        // A reply shorter than the request fails the whole read, so out is filled completely or
        // left untouched. Extra bytes in the reply are dropped.
        if (!r.ok || r.out.size() < bytes) {
            return false;
        }
        std::memcpy(out, r.out.data(), bytes);
        return true;
    }

    // The storage profile the driver names; empty when it names none.
    std::string Profile() {
        IoResult r = handle_->IoControl(IOCTL_DISK_DEVICE_INFO, {}, kBlockInfoSize, true, {});
        if (!r.ok || r.out.size() < kBlockInfoSize) {
            return {};
        }
        std::string name;
        // The name ends at its NUL or, when it has none, at the end of the info block.
        for (std::size_t i = kBlockInfoProfileOffset; i < kBlockInfoSize && r.out[i] != '\0'; ++i) {
            const char c = r.out[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
                return {}; // only a plain key name can become a registry path
            }
            name += c;
        }
        return name;
    }

  private:
    std::unique_ptr<DeviceContext> handle_;
};

// A volume path with '\' separators and no leading one, UTF-8; false when it is not text.
bool VolumePath(std::u16string_view rest, std::string& out) {
    while (!rest.empty() && IsCeSeparator(rest.front())) {
        rest.remove_prefix(1);
    }
    return Utf16ToUtf8(rest, out);
}

// * any run, ? any one character, ASCII letters without regard to case; "*.*" matches all.
bool MatchMask(std::string_view name, std::string_view mask) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    std::size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || fold(mask[m]) == fold(name[n]))) {
            ++m;
            ++n;
        } else if (starMask != std::string_view::npos) {
            // The latest star takes one character more and matching resumes behind it. With "abab"
            // and "*ab" the first "ab" uses up the mask too early, so the star grows to "a" and
            // then "ab", and the second "ab" matches to the end.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    if (m == mask.size()) {
        return true;
    }
    // A trailing ".*" may also stand for no extension at all: "README" fails "*.*" at the dot and
    // is then tried against "*". Each such retry shortens the mask by two characters, so the
    // recursion ends.
    return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
           MatchMask(name, mask.substr(0, mask.size() - 2));
}

} // namespace

struct Mount {
    std::string device;
    std::u16string folder; // "\Virtual File Disk"
    std::string folderUtf8;
    // The volume reads through sectors, so sectors must outlive it. Members are destroyed in
    // reverse order, which means this one has to stay declared before volume.
    std::unique_ptr<DriverSectors> sectors;
    std::unique_ptr<fat::FatVolume> volume;
    std::mutex volumeLock;
};

// An open file of a mount, or (mount null) a host file.
struct MountedFile {
    std::shared_ptr<Mount> mount;
    fat::FatFile file;
    host::UniqueFd fd;
};

StorageManager::StorageManager(std::filesystem::path stateDir, JournalWriter& journal)
    : stateDir_(std::move(stateDir)), journal_(journal) {}

StorageManager::~StorageManager() = default;

// nextFile_ is not set back, so a handle kept from before the reset cannot name a file opened
// after it.
void StorageManager::Reset() {
    std::lock_guard guard(lock_);
    mounts_.clear();
    files_.clear();
    Publish();
}

void StorageManager::Publish() {
    std::error_code ec;
    const std::filesystem::path file = stateDir_ / kMountsFile;
    if (mounts_.empty()) {
        std::filesystem::remove(file, ec);
        return;
    }
    const std::filesystem::path temp = stateDir_ / "mounts.new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const auto& [device, mount] : mounts_) {
            out << mount->folderUtf8 << '\n';
        }
    }
    host::ReplaceFile(temp, file);
}

void StorageManager::MountDevice(const std::string& device, std::unique_ptr<DeviceContext> handle) {
    // The entry grows as facts become known, so a failed mount is journalled with the profile and
    // folder found up to that point.
    Json entry = {{"kind", "mount"}, {"device", device}};
    auto fail = [&](const std::string& detail) {
        entry["result"] = false;
        entry["detail"] = detail;
        journal_.Write(entry);
    };
    if (!handle) {
        return fail("the driver refused an open");
    }
    // The mount is private to this call until it enters mounts_, so probing the driver and the
    // volume needs no lock. On a failure the last reference goes here and takes the driver handle
    // with it.
    auto mount = std::make_shared<Mount>();
    mount->device = device;
    mount->sectors = std::make_unique<DriverSectors>(std::move(handle));
    const std::string profile = mount->sectors->Profile();
    if (profile.empty()) {
        return fail("the driver names no storage profile");
    }
    entry["profile"] = profile;
    RegistryStore registry(stateDir_);
    RegistryValue value;
    std::string folder;
    std::u16string folderWide;
    if (registry.QueryValue(std::string(kProfilesKey) + "\\" + profile, "Folder", value) != 0 ||
        !RegistryStore::TextOf(value, folder) || !Utf8ToUtf16(folder, folderWide) ||
        !IsValidCeName(folderWide)) {
        return fail("the profile names no folder");
    }
    mount->folder = u"\\" + folderWide;
    mount->folderUtf8 = "\\" + folder;
    entry["folder"] = mount->folderUtf8;
    mount->volume = std::make_unique<fat::FatVolume>(*mount->sectors, kBlockMaxSectors);
    if (!mount->volume->Mount()) {
        return fail("no FAT volume: " + mount->volume->Error());
    }
    {
        // The search for a folder already in use and the insertion share one lock, otherwise two
        // devices could claim the same folder. The comparison ignores case, as the lookup in
        // MountOf does.
        std::lock_guard guard(lock_);
        for (const auto& [other, m] : mounts_) {
            if (EqualNoCase(m->folder, mount->folder)) {
                return fail("the folder is in use");
            }
        }
        mounts_[device] = mount;
        Publish();
    }
    entry["result"] = true;
    journal_.Write(entry);
}

void StorageManager::UnmountDevice(const std::string& device) {
    // Declared outside the locked block so that, if this is the last reference, the volume and
    // driver handle are torn down after lock_ is released. Open files keep their own reference and
    // stay readable until they are closed.
    std::shared_ptr<Mount> gone;
    {
        std::lock_guard guard(lock_);
        auto it = mounts_.find(device);
        if (it == mounts_.end()) {
            return;
        }
        gone = std::move(it->second);
        mounts_.erase(it);
        Publish();
    }
    journal_.Write({{"kind", "unmount"}, {"device", device}, {"folder", gone->folderUtf8}});
}

void StorageManager::UnmountAll() {
    // The names are copied first because UnmountDevice takes lock_ itself and erases from the map,
    // which would deadlock and break the iteration if it were called inside the loop.
    std::vector<std::string> devices;
    {
        std::lock_guard guard(lock_);
        for (const auto& [device, mount] : mounts_) {
            devices.push_back(device);
        }
    }
    for (const auto& device : devices) {
        UnmountDevice(device);
    }
}

std::shared_ptr<Mount> StorageManager::MountOf(const std::u16string& cePath, std::string* rest) {
    std::lock_guard guard(lock_);
    for (const auto& [device, mount] : mounts_) {
        const std::size_t n = mount->folder.size();
        // The folder must end at a separator or at the end of the path. "\Virtual File Disk" has
        // 18 units, so "\Virtual File Disk2\a" is turned away at unit 18, while "\Virtual File
        // Disk\a" leaves "a" as the rest.
        if (cePath.size() >= n &&
            EqualNoCase(std::u16string_view(cePath).substr(0, n), mount->folder) &&
            (cePath.size() == n || IsCeSeparator(cePath[n]))) {
            if (rest != nullptr && !VolumePath(std::u16string_view(cePath).substr(n), *rest)) {
                return nullptr;
            }
            return mount;
        }
    }
    return nullptr;
}

bool StorageManager::IsMounted(const std::u16string& cePath) {
    return MountOf(cePath, nullptr) != nullptr;
}

std::uint32_t StorageManager::Find(const std::u16string& pattern, std::vector<MountEntry>& out) {
    // Splits behind the last separator: "\Virtual File Disk\dir\*.txt" gives the folder "dir\" and
    // the mask "*.txt". A pattern that names the mount folder itself leaves only "\" as its
    // folder, which lies on no mount, so the answer is path not found.
    std::size_t split = pattern.size();
    while (split > 0 && !IsCeSeparator(pattern[split - 1])) {
        --split;
    }
    std::string folder;
    std::string mask;
    std::shared_ptr<Mount> mount = MountOf(pattern.substr(0, split), &folder);
    if (!mount || !Utf16ToUtf8(std::u16string_view(pattern).substr(split), mask)) {
        return ERROR_PATH_NOT_FOUND;
    }
    if (mask.empty()) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<fat::DirEntry> entries;
    {
        std::lock_guard guard(mount->volumeLock);
        if (!mount->volume->List(folder, entries)) {
            return ERROR_PATH_NOT_FOUND;
        }
    }
    for (const auto& e : entries) {
        if (MatchMask(e.name, mask)) {
            out.push_back({e.name, e.IsDirectory(), e.size});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const MountEntry& a, const MountEntry& b) { return a.name < b.name; });
    return out.empty() ? ERROR_FILE_NOT_FOUND : 0;
}

std::uint64_t StorageManager::Open(const std::u16string& cePath, std::uint64_t* size,
                                   std::uint32_t* error) {
    std::string path;
    std::shared_ptr<Mount> mount = MountOf(cePath, &path);
    if (!mount) {
        *error = ERROR_PATH_NOT_FOUND;
        return 0;
    }
    auto file = std::make_shared<MountedFile>();
    file->mount = mount;
    {
        // Find comes before Open to tell the failures apart: a missing name, a folder, and a file
        // whose entry exists but which cannot be opened each get their own error code.
        std::lock_guard guard(mount->volumeLock);
        fat::DirEntry entry;
        if (!mount->volume->Find(path, entry)) {
            *error = ERROR_FILE_NOT_FOUND;
            return 0;
        }
        if (entry.IsDirectory()) {
            *error = ERROR_ACCESS_DENIED;
            return 0;
        }
        if (!mount->volume->Open(path, file->file)) {
            *error = ERROR_READ_FAULT;
            return 0;
        }
    }
    *size = file->file.Size();
    // The file enters the table only once it is fully open, so other threads cannot reach a
    // half-built one. The counter starts at 1, which leaves 0 free to mean failure.
    std::lock_guard guard(lock_);
    const std::uint64_t handle = nextFile_++;
    files_[handle] = std::move(file);
    return handle;
}

std::uint64_t StorageManager::OpenAny(const std::filesystem::path& root,
                                      const std::u16string& cePath, std::uint64_t* size,
                                      std::uint32_t* error) {
    if (IsMounted(cePath)) {
        return Open(cePath, size, error);
    }
    std::filesystem::path host;
    if (!ResolveCePath(root, cePath, false, host, *error)) {
        return 0;
    }
    auto file = std::make_shared<MountedFile>();
    file->fd.Reset(open(host.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Opening a folder read-only succeeds on the host, so the file type is checked as well. An
    // open descriptor that is not a regular file reports access denied, and a failed open reports
    // file not found.
    if (!file->fd || fstat(file->fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = file->fd ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return 0;
    }
    *size = static_cast<std::uint64_t>(st.st_size);
    std::lock_guard guard(lock_);
    const std::uint64_t handle = nextFile_++;
    files_[handle] = std::move(file);
    return handle;
}

bool StorageManager::Read(std::uint64_t handle, std::uint64_t offset, void* buffer,
                          std::uint32_t size, std::uint32_t* done, std::uint32_t* error) {
    *done = 0;
    // This copy keeps the file alive when another thread closes the handle during the read.
    std::shared_ptr<MountedFile> file;
    {
        std::lock_guard guard(lock_);
        auto it = files_.find(handle);
        if (it != files_.end()) {
            file = it->second;
        }
    }
    if (!file) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!file->mount) {
        // pread takes its offset with the call and moves no shared position, so host files need no
        // lock. At the end of the file it returns 0, which is a success with nothing done.
        const ssize_t n = pread(file->fd.Get(), buffer, size, static_cast<off_t>(offset));
        if (n < 0) {
            *error = ERROR_READ_FAULT;
            return false;
        }
        *done = static_cast<std::uint32_t>(n);
        return true;
    }
    // The guard is declared after file and so unlocks first. The other order could destroy the
    // mount, and the mutex inside it, while still locked.
    std::lock_guard guard(file->mount->volumeLock);
    std::size_t got = 0;
    if (!file->mount->volume->Read(file->file, offset, buffer, size, got)) {
        *error = ERROR_READ_FAULT;
        return false;
    }
    *done = static_cast<std::uint32_t>(got);
    return true;
}

void StorageManager::Close(std::uint64_t handle) {
    // Declared before the guard, so the last reference is dropped after lock_ is released; that
    // can close a descriptor or tear down an unmounted volume.
    std::shared_ptr<MountedFile> file;
    std::lock_guard guard(lock_);
    auto it = files_.find(handle);
    if (it != files_.end()) {
        file = std::move(it->second);
        files_.erase(it);
    }
}

} // namespace instrument
