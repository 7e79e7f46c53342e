// The reading commands of the packaging tool: list shows what the launcher reads of an update
// file and its digest table, verify names the first fault the launcher would find, extract
// writes one entry's payload.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mkpackage {

struct ListOptions {
    bool contents = false; // the files of packed folders and the version text
    bool json = false;     // one JSON object instead of the table
};

struct VerifyOptions {
    std::optional<std::filesystem::path> key; // also check the signature with this public key
    bool json = false;
};

// Each returns the exit code; they throw Failure when the file holds no package (list and
// extract; list --json prints it as a JSON object, as verify --json does) and with the fault
// found (verify without --json). list exits 1 when the table
// cannot be read whole or entries run past the end of the file.
int List(const std::string& file, const ListOptions& options);
int Verify(const std::string& file, const VerifyOptions& options);
// The type-code table (wire/type_codes.h) as a manifest's reference: each code's item kind, the
// payload it takes and the fixed paths it relies on.
int PrintTypeCodes();
// Writes the payload of entry index to output (replaced as a whole, never left half written),
// or to stdout without one. A payload that fails its check or digest is refused.
int Extract(const std::string& file, std::size_t index,
            const std::optional<std::filesystem::path>& output);

} // namespace mkpackage
