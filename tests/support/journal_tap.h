// The journal entries the window layer writes in this process, kept for a test to look at.
#pragma once

#include "ce_testing/window_model.h"

#include <mutex>
#include <string>
#include <vector>

class JournalTap {
  public:
    // Keeps every entry from now until Stop.
    void Start() {
        ce_internal::SetJournalTapForTesting([this](const instrument::Json& entry) {
            std::lock_guard guard(lock_);
            entries_.push_back(entry);
        });
    }
    void Stop() { ce_internal::SetJournalTapForTesting(nullptr); }
    // The kept entries of one kind, in order.
    std::vector<instrument::Json> Of(const std::string& kind) {
        std::lock_guard guard(lock_);
        std::vector<instrument::Json> out;
        for (const auto& e : entries_) {
            if (e.value("kind", "") == kind) {
                out.push_back(e);
            }
        }
        return out;
    }

  private:
    std::mutex lock_;
    std::vector<instrument::Json> entries_;
};
