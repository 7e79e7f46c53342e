#include "instrument/link/registry_store.h"

#include "host/replace_file.h"
#include "host/unique_fd.h"
#include "instrument/link/cepath.h"
#include "instrument/link/text.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace instrument {
namespace {

// Comparison form of a key or value name: case folded, as UTF-8.
std::string Fold(std::string_view name) {
    std::u16string wide;
    Utf8ToUtf16(name, wide, false);
    for (char16_t& c : wide) {
        c = FoldCase(c);
    }
    std::string out;
    Utf16ToUtf8(wide, out, false);
    return out;
}

bool IsRootPath(const std::string& path) {
    return path.find('\\') == std::string::npos;
}

// A lock on the registry's lock file for the life of the object.
class FileLock {
  public:
    FileLock(const std::filesystem::path& file, int mode)
        : fd_(open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_) {
            while (flock(fd_.Get(), mode) != 0 && errno == EINTR) {
            }
        }
    }
    bool Held() const { return fd_.Valid(); }

  private:
    host::UniqueFd fd_;
};

bool KeyIn(const Json& doc, const std::string& path) {
    return IsRootPath(path) || doc["keys"].contains(Fold(path));
}

} // namespace

RegistryStore::RegistryStore(std::filesystem::path stateDir, host::ReplaceSteps* steps)
    : file_(stateDir / "registry.json"), lockFile_(stateDir / "registry.lock"), steps_(steps) {}

std::uint32_t RegistryStore::JoinPath(std::string_view root, std::string_view subKey,
                                      std::string& path) {
    path = std::string(root);
    if (subKey.empty()) {
        return ERROR_SUCCESS;
    }
    std::u16string check;
    if (!Utf8ToUtf16(subKey, check)) {
        return ERROR_BAD_PATHNAME;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = subKey.find('\\', start);
        std::string_view part = subKey.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) {
            return ERROR_BAD_PATHNAME;
        }
        path += '\\';
        path += part;
        if (end == std::string_view::npos) {
            return ERROR_SUCCESS;
        }
        start = end + 1;
    }
}

std::uint32_t RegistryStore::Load(Json& doc) const {
    doc = Json{{"keys", Json::object()}};
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        return ERROR_SUCCESS; // a new instrument has an empty registry
    }
    Json saved = Json::parse(in, nullptr, false);
    if (saved.is_discarded() || !saved.is_object() || !saved.contains("keys") ||
        !saved["keys"].is_object()) {
        return ERROR_REGISTRY_CORRUPT;
    }
    // Every record has the shape the operations rely on; anything else is damage.
    for (const auto& [folded, key] : saved["keys"].items()) {
        if (!key.is_object() || !key.contains("path") || !key["path"].is_string() ||
            !key.contains("values") || !key["values"].is_object()) {
            return ERROR_REGISTRY_CORRUPT;
        }
        for (const auto& [name, value] : key["values"].items()) {
            if (!value.is_object() || !value.contains("name") || !value["name"].is_string() ||
                !value.contains("type") || !value["type"].is_number_unsigned() ||
                !value.contains("data") || !value["data"].is_string()) {
                return ERROR_REGISTRY_CORRUPT;
            }
        }
    }
    doc = std::move(saved);
    return ERROR_SUCCESS;
}

template <class F> std::uint32_t RegistryStore::Update(F&& change) {
    FileLock lock(lockFile_, LOCK_EX);
    if (!lock.Held()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    Json doc;
    if (std::uint32_t error = Load(doc); error != ERROR_SUCCESS) {
        return error;
    }
    bool write = false;
    if (std::uint32_t error = change(doc, write); error != ERROR_SUCCESS || !write) {
        return error;
    }
    std::filesystem::path temp = file_;
    temp += ".new";
    std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
    host::UniqueFd fd(open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ERROR_REGISTRY_IO_FAILED;
        }
        done += static_cast<std::size_t>(n);
    }
    fd.Reset(); // closed before it is put in place
    if (host::ReplaceFile(temp, file_, steps_)) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

bool RegistryStore::KeyExists(const std::string& path, std::uint32_t* error) const {
    FileLock lock(lockFile_, LOCK_SH);
    Json doc;
    std::uint32_t e = Load(doc);
    if (error != nullptr) {
        *error = e;
    }
    return e == ERROR_SUCCESS && KeyIn(doc, path);
}

std::uint32_t RegistryStore::CreateKey(const std::string& path, bool* created) {
    bool made = false;
    std::uint32_t error = Update([&](Json& doc, bool& write) -> std::uint32_t {
        // Every parent below the root key exists with its own record.
        for (std::size_t pos = path.find('\\'); pos != std::string::npos;) {
            std::size_t next = path.find('\\', pos + 1);
            std::string prefix = path.substr(0, next);
            std::string folded = Fold(prefix);
            if (!doc["keys"].contains(folded)) {
                doc["keys"][folded] = {{"path", prefix}, {"values", Json::object()}};
                write = true;
                made = next == std::string::npos;
            }
            pos = next;
        }
        return ERROR_SUCCESS;
    });
    if (created != nullptr) {
        *created = made;
    }
    return error;
}

std::uint32_t RegistryStore::SetValue(const std::string& key, const std::string& name,
                                      const RegistryValue& value) {
    return Update([&](Json& doc, bool& write) -> std::uint32_t {
        if (IsRootPath(key) && !doc["keys"].contains(Fold(key))) {
            doc["keys"][Fold(key)] = {{"path", key}, {"values", Json::object()}};
        }
        if (!doc["keys"].contains(Fold(key))) {
            return ERROR_KEY_DELETED;
        }
        doc["keys"][Fold(key)]["values"][Fold(name)] = {
            {"name", name}, {"type", value.type}, {"data", ToHex(value.data)}};
        write = true;
        return ERROR_SUCCESS;
    });
}

std::uint32_t RegistryStore::QueryValue(const std::string& key, const std::string& name,
                                        RegistryValue& value) const {
    FileLock lock(lockFile_, LOCK_SH);
    Json doc;
    if (std::uint32_t error = Load(doc); error != ERROR_SUCCESS) {
        return error;
    }
    const Json& keys = doc["keys"];
    auto k = keys.find(Fold(key));
    if (k == keys.end()) {
        return KeyIn(doc, key) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    }
    const Json& values = (*k)["values"];
    auto v = values.find(Fold(name));
    if (v == values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (!FromHex((*v)["data"].get<std::string>(), value.data)) {
        return ERROR_REGISTRY_CORRUPT;
    }
    value.type = (*v)["type"].get<std::uint32_t>();
    return ERROR_SUCCESS;
}

std::uint32_t RegistryStore::DeleteKey(const std::string& path) {
    if (IsRootPath(path)) {
        return ERROR_ACCESS_DENIED;
    }
    return Update([&](Json& doc, bool& write) -> std::uint32_t {
        std::string folded = Fold(path);
        Json& keys = doc["keys"];
        if (!keys.contains(folded)) {
            return ERROR_FILE_NOT_FOUND;
        }
        std::string below = folded + "\\";
        for (auto it = keys.begin(); it != keys.end();) {
            if (it.key() == folded || it.key().starts_with(below)) {
                it = keys.erase(it);
            } else {
                ++it;
            }
        }
        write = true;
        return ERROR_SUCCESS;
    });
}

bool RegistryStore::TextOf(const RegistryValue& value, std::string& text) {
    if (value.type != kRegSz || value.data.size() % 2 != 0) {
        return false;
    }
    std::u16string wide = Utf16FromLe(value.data.data(), value.data.size() / 2);
    while (!wide.empty() && wide.back() == u'\0') {
        wide.pop_back();
    }
    if (wide.find(u'\0') != std::u16string::npos) {
        return false;
    }
    return Utf16ToUtf8(wide, text);
}

} // namespace instrument
