// Reading an update file as the launcher reads it: the package after the second occurrence of
// the marker, its header and table block judged by the shared rules of wire/container.h, and
// the first fault the launcher would find.
#pragma once

#include "host/unique_fd.h"
#include "wire/container.h"
#include "wire/digest_table.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mkpackage {

// What the launcher reads of a package.
struct Package {
    std::uint64_t fileSize = 0;
    std::uint64_t packageAt = 0; // just after the marker
    bool headerComplete = false;
    PackageHeader header{};
    // The judgement of the header and its table block, once the header is complete.
    PackageTableFault tableFault = PackageTableFault::None;
    std::vector<unsigned char> table;
    std::uint32_t computedCheck = 0;
    // Read even where the table check fails; the references point into table.
    std::vector<PackageTableRow> rows;
    bool terminated = false;        // ended by an all-zero entry
    std::size_t bytesAfterRows = 0; // table bytes after the last entry read

    // The digest table: the payload of the one type-27 entry that begins with its magic or has
    // its size (FindDigestTable of wire/digest_table.h).
    std::size_t digestEntries = 0; // such entries found; 2 stands for more than one
    std::size_t digestIndex = 0;   // the row of the table, or of the second one
    std::vector<unsigned char> digestBytes;
    DigestTableFault digestFault = DigestTableFault::None;
    DigestTable digests; // valid when digestEntries is 1 and digestFault None

    bool HasDigests() const { return digestEntries == 1 && digestFault == DigestTableFault::None; }

    // True when the table block was read: its check value was computed and its rows walked.
    bool TableRead() const {
        return tableFault == PackageTableFault::None || tableFault == PackageTableFault::Check;
    }
};

// An update file opened and its package read. Throws Failure when the file cannot be read or
// holds no package.
class PackageFile {
  public:
    explicit PackageFile(const std::filesystem::path& file);

    const Package& Contents() const { return package_; }
    int fd() const { return fd_.Get(); }
    // The first fault the launcher would find, or empty; with a digest table also every
    // payload's digest and that of the launcher's bytes.
    std::string FirstFault() const;

  private:
    host::UniqueFd fd_;
    Package package_;
};

std::string Hex(std::uint32_t value);

// The SHA-256 of a whole file, in lower-case hex: what a release engineer compares between
// the file built and the file that reached the instrument.
std::string FileSha256(int fd, std::uint64_t size);

} // namespace mkpackage
