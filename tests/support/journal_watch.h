// A test's look at the journal of an instrument as its entries come, to act at one (kill a
// program there): while the watch is on, a clock that skips idle waits does not skip past an
// entry the test has not acted on, so the test acts where it would in real time.
#pragma once

#include "instrument/link/journal.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_support {

class JournalWatch {
  public:
    // On from now: call before the run starts.
    explicit JournalWatch(const std::filesystem::path& root)
        : stateDir_(root / ".instrument"), journal_(stateDir_ / "journal.jsonl") {
        on_ = instrument::WriteJournalWatch(stateDir_, getpid(), 0);
    }
    ~JournalWatch() { Stop(); }
    JournalWatch(const JournalWatch&) = delete;
    JournalWatch& operator=(const JournalWatch&) = delete;

    bool On() const { return on_; }

    // The entries written since the last call (whole lines only).
    std::vector<instrument::Json> Next() {
        std::vector<instrument::Json> entries;
        std::ifstream in(journal_, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(offset_))) {
            return entries;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            instrument::Json e =
                instrument::Json::parse(text.substr(start, end - start), nullptr, false);
            if (!e.is_discarded() && instrument::IsJournalEntry(e)) {
                seen_ = std::max<std::uint64_t>(seen_, e.value("seq", std::uint64_t{0}));
                entries.push_back(std::move(e));
            }
        }
        offset_ += start;
        return entries;
    }

    // The test has acted on every entry Next gave: time may skip past them.
    void Acted() {
        if (on_ && seen_ != acted_) {
            instrument::WriteJournalWatch(stateDir_, getpid(), seen_);
            acted_ = seen_;
        }
    }

    // Off: time skips as it would without the test.
    void Stop() {
        if (on_) {
            std::error_code ec;
            std::filesystem::remove(stateDir_ / instrument::kJournalWatchFile, ec);
            on_ = false;
        }
    }

  private:
    std::filesystem::path stateDir_;
    std::filesystem::path journal_;
    std::size_t offset_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t acted_ = 0;
    bool on_ = false;
};

} // namespace testing_support
