// Run by the instrument when one of its processes has ended (also by SIGKILL): the process's
// handles to named kernel objects count as closed, and mutexes it owned are abandoned.
#pragma once

#include <filesystem>

namespace ce_reap {

void ReapProcess(const std::filesystem::path& stateDir, int pid);
// Run when the instrument boots or resets with no program running: nothing of the kernel
// objects of earlier processes survives.
void ResetKernelObjects(const std::filesystem::path& stateDir);

} // namespace ce_reap
