#include "package_gate.h"

#include "host/read_at.h"
#include "host/unique_fd.h"
#include "instrument/link/cepath.h"
#include "trust/package_trust.h"
#include "wire/digest_table.h"

#include <cctype>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace instrument {
namespace {

// A key line is about 90 characters; anything much longer is not a key file.
constexpr std::size_t kKeyFileLimit = 512;

struct Keys {
    bool demanded = false;
    std::vector<trust::PublicKey> keys;
};

bool EndsWithPub(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tail == ".pub";
}

// The keys of "\Windows\setupkeys\*.pub", read as the launcher reads them: any such file that
// is not a folder demands signatures; one that holds no key line gives no key.
Keys LoadKeys(const std::filesystem::path& root) {
    Keys keys;
    std::filesystem::path folder;
    std::uint32_t error = 0;
    if (!ResolveCePath(root, u"\\Windows\\setupkeys", false, folder, error)) {
        return keys;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!EndsWithPub(entry.path().filename().string()) || entry.is_directory(ec)) {
            continue;
        }
        keys.demanded = true;
        host::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        char text[kKeyFileLimit];
        const ssize_t got = fd ? host_tools::ReadFullyAt(fd.Get(), 0, text, sizeof text) : -1;
        trust::PublicKey key{};
        if (got >= 0 && static_cast<std::size_t>(got) < sizeof text &&
            ParseKeyLine(std::string_view(text, static_cast<std::size_t>(got)), kPublicKeyKind,
                         key)) {
            keys.keys.push_back(key);
        }
    }
    return keys;
}

class HostFile final : public trust::FileSource {
  public:
    HostFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return offset + size <= size_ &&
               host_tools::ReadFullyAt(fd_, offset, buffer, size) == static_cast<ssize_t>(size);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

} // namespace

std::optional<std::string> StartRefusal(const std::filesystem::path& root,
                                        const std::filesystem::path& program) {
    const Keys keys = LoadKeys(root);
    if (!keys.demanded) {
        return std::nullopt;
    }
    host::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) {
        return std::nullopt; // the start itself reports a file it cannot read
    }
    HostFile file(fd.Get(), static_cast<std::uint64_t>(st.st_size));
    const trust::PackageVerdict verdict = trust::VerifySignedPackage(file, keys.keys);
    if (!verdict.hasPackage || verdict.trusted) {
        return std::nullopt;
    }
    return verdict.reason;
}

} // namespace instrument
