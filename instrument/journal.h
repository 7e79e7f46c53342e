// The instrument's journal (ROOT/.instrument/journal.jsonl): one JSON object a line, each with
// a "kind", recording everything the outside world of the programs sees.
#pragma once

#include "instrument/proto.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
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
                                                "file_copy",
                                                "image_write",
                                                "installer_request",
                                                "log",
                                                "message_box",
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
                                                "volume_full"};

class JournalWriter {
  public:
    explicit JournalWriter(std::filesystem::path file);
    // Adds "seq" and "ms" (milliseconds since the instrument booted) and appends the line.
    void Write(Json entry);

  private:
    std::filesystem::path file_;
    std::mutex lock_;
    std::uint64_t seq_ = 0;
    std::int64_t bootMs_;
};

// True when a journal line is a well-formed entry: a JSON object whose "kind" is a string and
// whose fields that the journal's readers take have their types (a pid, a code or a time is an
// integer, a path or a text a string, a device request's result true or false).
bool IsJournalEntry(const Json& line);

// Reads every well-formed entry of a journal file; the lines that are not (damaged, cut short,
// written by something else) are skipped and, when damaged is given, counted there.
std::vector<Json> ReadJournal(const std::filesystem::path& file, std::size_t* damaged = nullptr);

} // namespace instrument
