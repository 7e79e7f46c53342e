// The window model's hooks for tests: a tap on the window layer's journal entries, waiting for
// an idle message loop, and letting restart waits return. The model itself (dialogs without a
// modal run among it) is window/model.h.
#pragma once

#include "instrument/link/proto.h"
#include "window/model.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace ce_internal {

// Journal entries of the window layer go to `tap` too (null: no tap).
void SetJournalTapForTesting(std::function<void(const instrument::Json&)> tap);
// Lets WaitForRestart return, for tests.
void EndRestartWaitsForTesting();
// Waits until the thread runs a message loop and waits for work; false after the time-out.
bool WaitForIdleLoop(std::uint32_t threadId, std::chrono::milliseconds timeout);

} // namespace ce_internal
