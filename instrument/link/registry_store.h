// The instrument's registry, kept in its state folder (registry.json) so that it outlasts
// resets. Every change is a read-modify-write under a lock shared by all processes of the
// instrument, written aside and renamed into place, so concurrent writers lose nothing and a
// crash never leaves half a file.
#pragma once

#include "host/replace_file.h"
#include "instrument/link/proto.h"
#include "wire/error_codes.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace instrument {

// Value types, as the instrument's system numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct RegistryValue {
    std::uint32_t type = 0;
    std::string data; // raw bytes as stored
};

// The operations answer with the system's error codes (wire/error_codes.h): ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_BAD_PATHNAME, ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED,
// ERROR_KEY_DELETED, ERROR_ACCESS_DENIED.
// Key paths are UTF-8, components separated by '\\', starting with the root key's name
// ("HKEY_LOCAL_MACHINE\\Software\\Apps"). Key and value names keep their case and are matched
// without regard to it.
class RegistryStore {
  public:
    // steps, when given, is told about each replace of the store's file (the platform's write
    // cache: a change is durable once the state folder is flushed after its rename).
    explicit RegistryStore(std::filesystem::path stateDir, host::ReplaceSteps* steps = nullptr);

    // Joins a root key name and a sub key ("" for the root itself); ERROR_BAD_PATHNAME for empty
    // components, a leading separator or a name that is not valid UTF-8.
    static std::uint32_t JoinPath(std::string_view root, std::string_view subKey,
                                  std::string& path);

    bool KeyExists(const std::string& path, std::uint32_t* error = nullptr) const;
    // Opens or creates the key and its missing parents; *created tells which.
    std::uint32_t CreateKey(const std::string& path, bool* created);
    std::uint32_t SetValue(const std::string& key, const std::string& name,
                           const RegistryValue& value);
    std::uint32_t QueryValue(const std::string& key, const std::string& name,
                             RegistryValue& value) const;
    // Deletes the key with every key below it; a root key cannot be deleted.
    std::uint32_t DeleteKey(const std::string& path);

    // The wide text of a REG_SZ value (UTF-16LE bytes, terminator optional), as UTF-8. False
    // when the value is not REG_SZ or not valid text.
    static bool TextOf(const RegistryValue& value, std::string& text);

  private:
    template <class F> std::uint32_t Update(F&& change);
    std::uint32_t Load(Json& doc) const;

    std::filesystem::path file_;
    std::filesystem::path lockFile_;
    host::ReplaceSteps* steps_;
};

} // namespace instrument
