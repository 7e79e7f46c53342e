// The instrument's journal (ROOT/.instrument/journal.jsonl): one JSON object a line, each with
// a "kind", recording everything the outside world of the programs sees.
#pragma once

#include "instrument/proto.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

namespace instrument {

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
