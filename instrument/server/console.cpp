#include "console.h"

#include "instrument/link/terminal_state.h"

#include <csignal>
#include <mutex>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace instrument {
namespace {

std::mutex lock;
std::optional<termios> atBoot;

} // namespace

void KeepConsoleSettings(const std::filesystem::path& stateDir) {
    std::lock_guard guard(lock);
    termios settings{};
    // The first successful read is kept, so a later call cannot replace it with settings that a
    // program has changed since.
    if (!atBoot && ::isatty(0) && ::tcgetattr(0, &settings) == 0) {
        atBoot = settings;
    }
    std::error_code ec;
    std::filesystem::remove(stateDir / kTerminalStateFile, ec);
}

void RestoreConsole(const std::filesystem::path& stateDir) {
    std::lock_guard guard(lock);
    if (atBoot) {
        // From the background (a job control shell moved us) the change would stop us.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        ::tcsetattr(0, TCSADRAIN, &*atBoot);
        // Puts the old mask back instead of unblocking, so SIGTTOU stays blocked if it was before.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    std::error_code ec;
    std::filesystem::remove(stateDir / kTerminalStateFile, ec);
}

} // namespace instrument
