#include "server.h"

#include "console.h"
#include "device_root.h"
#include "instrument/link/cepath.h"
#include "instrument/link/instrument_clock.h"
#include "instrument/link/kernel_objects_reap.h"
#include "instrument/link/volume_use.h"
#include "instrument/link/write_cache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace instrument {

Server::Server(std::filesystem::path root, Config config)
    : root_(std::move(root)), stateDir_(root_ / ".instrument"), config_(std::move(config)),
      journal_(stateDir_ / "journal.jsonl"), devices_(root_, stateDir_, config_, journal_),
      programs_(root_, stateDir_, journal_, state_, config_.checkPrograms),
      resets_(root_, stateDir_, journal_, state_, programs_, devices_, config_.power),
      serial_(stateDir_, config_, journal_),
      clock_(stateDir_, state_, programs_, resets_, serial_, journal_),
      sockets_(stateDir_, {journal_, programs_, devices_, resets_, serial_}) {}

namespace {

// Present while an instrument serves the root; one left behind at boot tells that the last
// run did not shut down (killed, or its power lost).
constexpr const char* kRunningMarker = "running";

// Empties a folder, keeping the folder itself.
void EmptyFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        entries.push_back(entry.path());
    }
    for (const auto& entry : entries) {
        std::filesystem::remove_all(entry, ec);
    }
}

// Removes the temporary files our programs write beside their targets (a copy not yet renamed
// into place, a file the unpacker had not yet placed) and the unpacker's temporary folders (a
// new folder not yet renamed into place, with all in it) anywhere below root but the state
// folder: a power cut between writing one and renaming it leaves it behind. Returns the CE
// paths removed.
std::vector<std::string> RemoveTemporaries(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && name == ".instrument") {
            it.disable_recursion_pending();
            continue;
        }
        std::u16string wide;
        std::error_code typeError;
        const bool unpackName = Utf8ToUtf16(name, wide, false) && IsUnpackTemporaryName(wide);
        if (it->is_regular_file(typeError) && (IsCopyTemporaryName(name) || unpackName)) {
            found.push_back(it->path());
        } else if (unpackName && !it->is_symlink(typeError) && it->is_directory(typeError)) {
            found.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    std::vector<std::string> removed;
    for (const fs::path& file : found) {
        std::error_code removeError;
        std::string cePath;
        if (fs::remove_all(file, removeError) > 0 && !removeError &&
            Utf16ToUtf8(HostToCePath(root, file), cePath, false)) {
            removed.push_back(cePath);
        }
    }
    return removed;
}

} // namespace

Server::~Server() {
    sockets_.BeginStop();
    state_.Stop();
    clock_.Stop();
    sockets_.StopAccepting();
    programs_.JoinReaper();
    sockets_.JoinConnections();
    devices_.Clear();
    RestoreConsole(stateDir_);
    if (marked_) {
        std::error_code ec;
        std::filesystem::remove(stateDir_ / kRunningMarker, ec); // a clean shutdown
    }
    // The socket goes with sockets_, and the lock on the state folder after it.
}

bool Server::Start(std::string& error, bool powerCycle) {
    // Answers go into the programs' pipes; one whose program is gone must fail with EPIPE, not
    // end the instrument. Every thread of the instrument starts after this (programs get the
    // signal back as they start).
    BlockPipeSignal();
    lockFd_.Reset(open((stateDir_ / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    if (!lockFd_) {
        error = "cannot use " + stateDir_.string() + ": " + std::strerror(errno);
        return false;
    }
    if (flock(lockFd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another instrument is running on " + root_.string();
        return false;
    }
    // Programs of an earlier run that outlived it (they would keep their files in use) end
    // first. A run that did not shut down is followed by a cold boot: what the instrument
    // keeps in RAM ("\\Temp", the kernel objects, the loaded drivers) is gone. Files are
    // removed only from a root the instrument made.
    EndProgramsOfEarlierRun(stateDir_);
    if (!ce_clock::InstrumentClock::Create(stateDir_, config_.clockMode == "skip-idle"
                                                          ? ce_clock::Mode::SkipIdle
                                                          : ce_clock::Mode::Real)) {
        error = "cannot make " + (stateDir_ / "clock").string() + ": " + std::strerror(errno);
        return false;
    }
    std::error_code ec;
    const bool afterPowerLoss = power::TakePowerOff(stateDir_) || powerCycle ||
                                std::filesystem::exists(stateDir_ / kRunningMarker, ec);
    // The write cache is modelled only when the configuration asks: otherwise what an earlier
    // run recorded is forgotten (it no longer tells what a cut would lose).
    if (config_.power.On()) {
        power::ArmCounter(stateDir_, config_.power.cutAt);
    } else {
        power::ForgetRecords(stateDir_);
    }
    std::vector<std::string> temporariesRemoved;
    if (afterPowerLoss && IsInstrumentRoot(root_)) {
        EmptyFolder(root_ / "Temp");
        temporariesRemoved = RemoveTemporaries(root_);
    }
    // The configured free space of each volume is its room from now on.
    RecordVolumesAtBoot(root_, stateDir_, config_.volumes);
    KeepConsoleSettings(stateDir_);
    std::ofstream(stateDir_ / kRunningMarker, std::ios::trunc) << getpid() << '\n';
    marked_ = true;
    if (!sockets_.Bind(error)) {
        return false;
    }
    // Programs whose parent ended come back to the instrument, which reaps every program.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The connections' threads come and go; a few malloc arenas serve them all, so that the
    // address space does not grow by an arena for each thread that ever ran beside another.
    mallopt(M_ARENA_MAX, 2);
    resets_.LoadRelaunch();
    ce_reap::ResetKernelObjects(stateDir_);
    devices_.Storage().Reset(); // no volume of an earlier run stays mounted
    devices_.AddBuiltIn("GIO1:", MakeGio1Driver(config_, journal_, resets_));
    Json boot = {{"kind", "boot"}, {"platform_id", config_.platformId}};
    if (afterPowerLoss) {
        boot["after"] = "power loss";
    }
    journal_.Write(std::move(boot));
    for (const std::string& path : temporariesRemoved) {
        journal_.Write({{"kind", "temporary_removed"}, {"path", path}});
    }
    if (!serial_.Start(error)) {
        return false;
    }
    sockets_.StartAccepting();
    programs_.StartReaper();
    clock_.Start();
    return true;
}

int Server::StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                         std::uint32_t* error) {
    return programs_.StartProgram(cePath, commandLine, owner, error);
}

void Server::RunUntilIdle() {
    resets_.RunUntilIdle();
    // The sweep of power cuts learns its range from the events of an undisturbed run.
    if (config_.power.On()) {
        if (power::Counter* counter = power::MapCounter(stateDir_)) {
            journal_.Write({{"kind", "durability_events"},
                            {"count", __atomic_load_n(&counter->events, __ATOMIC_SEQ_CST)}});
            munmap(counter, sizeof(power::Counter));
        }
    }
}

Server::Summary Server::Results() {
    std::lock_guard guard(state_.lock);
    Summary s;
    s.programs = programs_.ProgramsLocked();
    s.programsStarted = static_cast<int>(s.programs.size());
    s.restarts = resets_.RestartsLocked();
    s.lastExitStatus = programs_.LastExitStatusLocked();
    return s;
}

} // namespace instrument
