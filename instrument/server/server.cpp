#include "server.h"

#include "kernel_objects_reap.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <utility>

namespace instrument {

Server::Server(std::filesystem::path root, Config config)
    : root_(std::move(root)), stateDir_(root_ / ".instrument"), config_(std::move(config)),
      journal_(stateDir_ / "journal.jsonl"), devices_(root_, stateDir_, config_, journal_),
      programs_(root_, stateDir_, journal_, state_),
      resets_(root_, stateDir_, journal_, state_, programs_, devices_),
      serial_(stateDir_, config_, journal_),
      sockets_(stateDir_, {journal_, programs_, devices_, resets_, serial_}) {}

Server::~Server() {
    sockets_.BeginStop();
    state_.Stop();
    sockets_.StopAccepting();
    programs_.JoinReaper();
    sockets_.JoinConnections();
    devices_.Clear();
    // The socket goes with sockets_, and the lock on the state folder after it.
}

bool Server::Start(std::string& error) {
    lockFd_.Reset(open((stateDir_ / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    if (!lockFd_) {
        error = "cannot use " + stateDir_.string() + ": " + std::strerror(errno);
        return false;
    }
    if (flock(lockFd_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another instrument is running on " + root_.string();
        return false;
    }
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
    devices_.AddBuiltIn("GIO1:", MakeGio1Driver(config_, journal_, resets_));
    journal_.Write({{"kind", "boot"}, {"platform_id", config_.platformId}});
    if (!serial_.Start(error)) {
        return false;
    }
    sockets_.StartAccepting();
    programs_.StartReaper();
    return true;
}

int Server::StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                         std::uint32_t* error) {
    return programs_.StartProgram(cePath, commandLine, owner, error);
}

void Server::RunUntilIdle() {
    resets_.RunUntilIdle();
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
