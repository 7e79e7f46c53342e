// Who is at the other end of a connection to the instrument's socket, as the kernel tells it
// (SO_PEERCRED): a program of the instrument, the instrument's own command, or a process that
// is refused (socket_server.h gives the rules).
#pragma once

#include "program_supervisor.h"

namespace instrument {

// The other end of a connection.
struct Peer {
    enum class Kind { Refused, Program, Command };
    Kind kind = Kind::Refused;
    int pid = 0; // as the kernel tells it
};

// The peer of connection fd: a program when the supervisor started it or it descends from the
// instrument, the command when it runs the instrument's own executable, else refused (so too
// a process of another user, or one the kernel cannot tell).
Peer IdentifyPeer(int fd, ProgramSupervisor& programs);

} // namespace instrument
