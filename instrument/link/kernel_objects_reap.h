// Run by the instrument, which starts and reaps every program: it keeps the kernel objects
// of the instrument's processes in step with their lives. Each call maps the instrument's
// object table (STATEDIR/kobjects) for its duration; all are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ce_reap {

// Exit codes that waiters see are whole 32-bit values: what the program gave ExitProcess or
// returned from its entry point, else the code of a TerminateProcess that ended it. A program
// that the host system ended otherwise (by a signal: a crash, or a kill by the instrument) gets
// this code, the platform's code for a process ended by an unhandled exception, which no
// program of the instrument returns by itself; the journal's program_exit tells the signal.
inline constexpr std::uint32_t kAbnormalEndExitCode = 0xC0000005;

// After starting process pid for process ownerPid (0: started by the instrument itself), and
// before telling the owner: makes the process object that the owner's first handle to pid
// takes over, so that a process that ends at once can still be waited for with its exit code.
// The reference held for the owner is dropped when the owner ends without taking it.
void ProcessStarted(const std::filesystem::path& stateDir, int pid, int ownerPid);
// When process pid was reaped: its object becomes signalled with that exit code.
void ProcessExited(const std::filesystem::path& stateDir, int pid, std::uint32_t exitCode);
// When any process of the instrument has ended (also by SIGKILL, also one the instrument did
// not start): its handles count as closed, mutexes its threads held are abandoned and go to
// the next waiter, and objects whose last handle went away are freed.
void ReapProcess(const std::filesystem::path& stateDir, int pid);
// Run when the instrument boots or resets with no program running: nothing of the kernel
// objects of earlier processes survives.
void ResetKernelObjects(const std::filesystem::path& stateDir);

} // namespace ce_reap
