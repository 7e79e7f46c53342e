// The instrument's journal (ROOT/.instrument/journal.jsonl): one JSON object a line, each with
// a "kind", recording everything the outside world of the programs sees.
#pragma once

#include "host/unique_fd.h"
#include "instrument/link/proto.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace instrument {

// Every kind of entry the instrument, its drivers and its programs write, sorted.
inline constexpr const char* kJournalKinds[] = {"activate_device",
                                                "beep",
                                                "boot",
                                                "cab_install",
                                                "caption",
                                                "deactivate_device",
                                                "device_open",
                                                "device_request",
                                                "dialog_end",
                                                "dialog_waiting",
                                                "disk_read",
                                                "disk_start",
                                                "disk_summary",
                                                "durability_events",
                                                "file_copy",
                                                "image_write",
                                                "installer_request",
                                                "log",
                                                "message_box",
                                                "mount",
                                                "power_cut",
                                                "power_lost",
                                                "press",
                                                "program_exit",
                                                "program_start",
                                                "program_start_failed",
                                                "program_terminate",
                                                "progress",
                                                "relaunch",
                                                "relaunch_failed",
                                                "relaunch_registration",
                                                "reset_done",
                                                "restart",
                                                "serial_bytes_lost",
                                                "serial_port",
                                                "start_refused",
                                                "unmount",
                                                "volume_full"};

// Appends entries to the journal, which it keeps open for the instrument's life. Each entry is
// one write() of its whole line, so that it is in the file (for the journal's readers and
// across a kill of the instrument) before the answer that depends on it goes out.
class JournalWriter {
  public:
    explicit JournalWriter(const std::filesystem::path& file);
    // Adds "seq" and "ms" (milliseconds since the instrument booted) and appends the line.
    void Write(Json entry);
    // The same for an entry given as text, for the entries of every device request: head holds
    // the fields whose names sort before "ms", middle those between "ms" and "seq" (none sorts
    // after), each as "name":value joined by commas, so that the line reads as Write's would.
    void WriteFields(std::string_view head, std::string_view middle);
    // The "seq" of the last entry written or found in the file (0: none).
    std::uint64_t LastSeq();

  private:
    void Append(std::string& line); // under lock_

    host::UniqueFd fd_;
    std::mutex lock_;
    std::uint64_t seq_ = 0;
    std::int64_t bootMs_;
    bool needsNewline_ = false; // the file ends in a line cut short
    std::string line_;          // WriteFields' line, kept for its capacity; under lock_
};

// The "seq" of the last well-formed entry of a journal that has one (0 when none has), read
// from the file's end: the damaged lines met on the way are passed over. needsNewline tells
// whether the file ends without a line end (a line cut short).
std::uint64_t LastJournalSeq(int fd, bool* needsNewline);

// True when a journal line is a well-formed entry: a JSON object whose "kind" is a string and
// whose fields that the journal's readers take have their types (a pid, a code or a time is an
// integer, a path or a text a string, a device request's result true or false).
bool IsJournalEntry(const Json& line);

// A process outside the instrument that acts on journal entries as they come (a test that
// kills a program at an entry) says so in STATEDIR/journal-watch, "PID SEQ": the last entry it
// has acted on. While PID lives and SEQ is below the journal's last entry, a clock that skips
// idle waits does not skip: the watcher acts where it would in real time.
inline constexpr const char* kJournalWatchFile = "journal-watch";

// Replaces the watch file with the given one (written beside it, then renamed over it, so that
// a reader sees one whole). False when it cannot be written.
bool WriteJournalWatch(const std::filesystem::path& stateDir, int pid, std::uint64_t seq);
// Whether a live watcher has not yet acted on the entry `lastSeq`.
bool JournalWatcherBehind(const std::filesystem::path& stateDir, std::uint64_t lastSeq);

// Reads every well-formed entry of a journal file; the lines that are not (damaged, cut short,
// written by something else) are skipped and, when damaged is given, counted there.
std::vector<Json> ReadJournal(const std::filesystem::path& file, std::size_t* damaged = nullptr);

} // namespace instrument
