// The window model's hooks for tests: dialogs without a modal run, a tap on the window layer's
// journal entries, waiting for an idle message loop, and letting restart waits return.
#pragma once

#include "ce/window.h"
#include "instrument/link/proto.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace ce_internal {

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a dialog and its controls from a template, hidden, with `proc` as its procedure;
// `attach` runs with the handle before the first message. Then sends WM_INITDIALOG, gives the
// focus to the first tab-stop control when that returns true, and shows the dialog when the
// template says WS_VISIBLE. Null on failure (last error set).
HWND CreateDialogFromTemplate(const DialogTemplate& dialogTemplate, HWND parent,
                              WindowProcedure proc, const std::function<void(HWND)>& attach);

// Journal entries of the window layer go to `tap` too (null: no tap).
void SetJournalTapForTesting(std::function<void(const instrument::Json&)> tap);
// Lets WaitForRestart return, for tests.
void EndRestartWaitsForTesting();
// Waits until the thread runs a message loop and waits for work; false after the time-out.
bool WaitForIdleLoop(std::uint32_t threadId, std::chrono::milliseconds timeout);

} // namespace ce_internal
