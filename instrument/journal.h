// The instrument's journal (ROOT/.instrument/journal.jsonl): one JSON object a line, each with
// a "kind", recording everything the outside world of the programs sees.
#pragma once

#include "instrument/proto.h"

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

// Reads every well-formed line of a journal file.
std::vector<Json> ReadJournal(const std::filesystem::path& file);

} // namespace instrument
