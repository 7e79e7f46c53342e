// The write cache of the persistent volumes, as a power cut sees it. Since its last flush a
// file's written bytes are not yet durable, and since a folder's last flush the names created,
// renamed or deleted in it are not. The platform records, before each change a program makes,
// what undoes it (a pre-image of the file, a hard link to a file taken away); a flush drops
// what it made durable. A power cut applies what is left, newest first, which puts every file
// and name back to its durable state. The records are files under STATEDIR/power/, each made
// whole before the change it undoes: they survive the kill of the program that made them.
// Shared by the platform (which records) and the instrument (which cuts and counts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace instrument::power {

// STATEDIR/power/: the records, their log (one JSON object a line, appended) and the counter.
inline constexpr const char* kFolder = "power";

// The shared counter (STATEDIR/power/counter), mapped by every process of the instrument.
// Invariant: events counts the durability events since the instrument armed it at boot;
// cutAt, when not 0, is the event after which the power is cut (once: the instrument sets it
// to 0 once it has cut); seq numbers the records in the order they were made.
struct Counter {
    std::uint64_t events;
    std::uint64_t cutAt;
    std::uint64_t seq;
    std::uint64_t cutDone; // 1 once the planned cut was reached
};

// The counter of the root's instrument, mapped for the life of the process; null when it
// cannot be made.
Counter* MapCounter(const std::filesystem::path& stateDir);
// At boot: no events yet, the cut planned at cutAt (0: none).
bool ArmCounter(const std::filesystem::path& stateDir, std::uint64_t cutAt);

// Records of one instrument's volumes. Every call is made before the change it describes (or,
// for the flushes, after the flush) and returns false when the record could not be made.
class WriteCache {
  public:
    WriteCache(std::filesystem::path root, std::filesystem::path stateDir, bool torn);

    // Before the first unflushed change to the open regular file fd (a write, a truncation):
    // a pre-image of the file. Nothing when the file has one since its last flush.
    bool BeforeChange(int fd);
    // Before a write of size bytes at offset at (kept for torn writes only).
    void BeforeWrite(int fd, std::uint64_t at, std::uint64_t size);
    // The file fd was flushed: its bytes are durable.
    void Flushed(int fd);

    // Before a name appears at host: created (a file, a folder), or, with from, moved there.
    // A file that it replaces is kept, to come back when the name is undone.
    bool BeforePlace(const std::filesystem::path& host,
                     const std::optional<std::filesystem::path>& from = std::nullopt);
    // Before the file or empty folder at host is taken away.
    bool BeforeRemove(const std::filesystem::path& host, bool folder);
    // The folder was flushed: the names in it, and the bytes of its files, are durable.
    void FolderFlushed(const std::filesystem::path& folder);

  private:
    bool Append(const std::string& line);
    std::uint64_t NextSeq();

    std::filesystem::path root_;
    std::filesystem::path dir_;
    bool torn_;
    Counter* counter_; // mapped for the life of the process
};

// STATEDIR/power_off: the power is cut and the instrument not booted since. A cut makes it first,
// before any program ends, so that the instrument's own writers (the firmware writer's flash)
// stop where a device's would; the next boot takes it (TakePowerOff).
inline constexpr const char* kPowerOffFile = "power_off";
inline bool PowerIsOff(const std::filesystem::path& stateDir) {
    std::error_code ec;
    return std::filesystem::exists(stateDir / kPowerOffFile, ec);
}
// Marks the power off (STATEDIR/power_off), at the moment of a cut.
void MarkPowerOff(const std::filesystem::path& stateDir);

// What a cut did, for the journal.
struct CutReport {
    int filesRestored = 0; // contents put back
    int namesUndone = 0;   // names created, renamed or deleted put back
    bool torn = false;     // a torn write kept part of the last unflushed write
};

// Puts every file and name of the root back to its durable state and forgets the records (the
// counter stays). torn: the last unflushed write keeps a whole-sector prefix, chosen with seed.
// Leaves STATEDIR/power_off, which makes the next boot a cold one (TakePowerOff).
CutReport ApplyPowerCut(const std::filesystem::path& root, const std::filesystem::path& stateDir,
                        bool torn, std::uint32_t seed);

// True, once, when the power was cut since the last boot.
bool TakePowerOff(const std::filesystem::path& stateDir);

// Forgets the records without applying them: what they undo is durable now.
void ForgetRecords(const std::filesystem::path& stateDir);

} // namespace instrument::power
