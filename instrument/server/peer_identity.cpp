#include "peer_identity.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace instrument {
namespace {

// The parent of a process, 0 when it cannot be told (/proc/PID/stat: the field after the
// command name, which is in parentheses and may hold any character).
int ParentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) {
        return 0;
    }
    return parent;
}

// Whether pid descends from the instrument. Orphans come back to the instrument (a child
// subreaper), so every process started below it stays below it.
bool IsBelowThisProcess(int pid) {
    const int self = getpid();
    for (int depth = 0; depth < 1024 && pid > 1; ++depth) {
        pid = ParentOf(pid);
        if (pid == self) {
            return true;
        }
    }
    return false;
}

// Whether pid runs the instrument's own executable.
bool RunsThisExecutable(int pid) {
    struct stat self {};
    struct stat other {};
    return stat("/proc/self/exe", &self) == 0 &&
           stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

} // namespace

Peer IdentifyPeer(int fd, ProgramSupervisor& programs) {
    Peer peer;
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0 ||
        cred.uid != geteuid()) {
        return peer;
    }
    peer.pid = cred.pid;
    if (programs.Started(cred.pid)) {
        peer.kind = Peer::Kind::Program;
    } else if (RunsThisExecutable(cred.pid)) {
        peer.kind = Peer::Kind::Command;
    } else if (IsBelowThisProcess(cred.pid)) {
        peer.kind = Peer::Kind::Program;
    }
    return peer;
}

} // namespace instrument
