// The instrument's socket (ROOT/.instrument/kernel.sock): accepts the programs' connections,
// reads their requests and hands each to the part of the instrument that answers it. A
// program's connection carries its requests, the device handles it opens and their I/O
// control requests (compact frames); a connection that opens a serial port holds that port.
//
// Who may talk to it: the socket and its folder are the owner's alone. The kernel tells each
// connection's peer (SO_PEERCRED); a peer of another user is refused. A process below the
// instrument (one it started, or one of their descendants, which the instrument adopts as a
// child subreaper) is a program and may make any request, journalling only the kinds a
// program writes itself. A process running the instrument's own executable (`instrument run`
// reaching an instrument that runs already) may only start a program and wait for the
// instrument to become idle. Every other process is refused before a request is read.
#pragma once

#include "device_manager.h"
#include "host/unique_fd.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"
#include "peer_identity.h"
#include "program_supervisor.h"
#include "reset_control.h"
#include "serial_ports.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace instrument {

class ConnectionDevices;

class SocketServer {
  public:
    // The parts that answer requests.
    struct Parts {
        JournalWriter& journal;
        ProgramSupervisor& programs;
        DeviceManager& devices;
        ResetControl& resets;
        SerialPorts& serial;
    };

    // The other end of a connection.
    using Peer = instrument::Peer;

    // The connections served at once, from one peer process and in all: a connection beyond
    // either bound is refused as it is accepted (requests.h: the refusal), so that the threads
    // (one a connection served) stay bounded whatever a program does. Both are far above what
    // a real run holds: the sample rehearsal and the firmware rehearsal each hold at most 2
    // connections of one program (its requests and a serial port) and 4 in all.
    static constexpr std::size_t kConnectionsPerPeer = 32;
    static constexpr std::size_t kConnections = 128;

    SocketServer(std::filesystem::path stateDir, Parts parts);
    // Closes the socket and removes its file.
    ~SocketServer();

    // Binds and listens; false with a message on failure.
    bool Bind(std::string& error);
    void StartAccepting();

    // Shutting down, in this order: no new connection is served and open ones read no more
    // requests (answers under way still go out), the accepting thread has stopped, every
    // connection's thread has ended.
    void BeginStop();
    void StopAccepting();
    void JoinConnections();

    // Who the peer of a connection is (the rules above).
    Peer Identify(int fd);
    // Serves one connection's requests until it ends or is handed to a device or port; the
    // caller keeps the descriptor.
    void Serve(int fd, const Peer& peer);

  private:
    // One connection's state while Serve reads its requests, with a handler a request.
    struct Connection;

    void AcceptLoop();
    // A worker thread: serves waiting connections one after another.
    void Work(std::uint64_t id);
    // The program's pipes: sends it their ends (with the tag, when not null) and switches its
    // answers to the answer pipe; the request pipe's end, or nothing when that failed.
    std::optional<host::UniqueFd> OpenChannel(ConnectionDevices& devices, const Json& tag);
    // Opens a device handle on a connection: the reply, with the new handle as "returned"
    // when the device opened. named: the handle a posted open names (none: an answered open).
    DeviceReply OpenDevice(ConnectionDevices& devices, std::uint32_t tag, const std::string& name,
                           std::uint32_t access, int pid,
                           std::optional<std::uint32_t> named = std::nullopt);
    void ShutdownConnectionsLocked();
    // Whether a connection of peer pid stays within the bounds; when not, whether the refusal
    // is the peer's first since it last held no connection.
    bool WithinBoundsLocked(int pid, bool& firstRefusal);
    // Sends the refusal on a connection beyond a bound (and journals the peer's first one).
    void Refuse(int fd, int pid, bool journal);
    // Joins the worker threads that have ended.
    void ReclaimFinished();

    const std::filesystem::path stateDir_;
    Parts parts_;
    host::UniqueFd listenFd_;
    std::thread acceptThread_;

    // Connections are served by worker threads: an accepted connection waits in pending_
    // for an idle worker, and a new worker starts only when none is idle. A worker that ends
    // a connection serves the next waiting one, waits idle, or ends when kIdleWorkers wait
    // already; so the threads (and the memory each one holds) follow the connections open at
    // once, not the connections ever made.
    // Rules: stopping_, pending_, idleWorkers_, the thread tables, connectionFds_,
    // peerConnections_, refusedPeers_ and requestPipes_ only under lock_. A worker closes its
    // connection under lock_ after taking it out of connectionFds_ (and out of its peer's
    // count), so a shutdown through connectionFds_ never reaches a closed or reused
    // descriptor, and peerConnections_ counts exactly the connections in connectionFds_. As its
    // last step a worker moves its own std::thread from workers_ to finishedWorkers_, which the
    // accepting thread joins before it accepts the next connection.
    static constexpr std::size_t kIdleWorkers = 4;
    std::mutex lock_;
    std::condition_variable work_;
    bool stopping_ = false;
    std::deque<host::UniqueFd> pending_;
    std::size_t idleWorkers_ = 0;
    std::uint64_t nextWorker_ = 0;
    std::map<std::uint64_t, std::thread> workers_;
    std::vector<std::thread> finishedWorkers_;
    std::map<int, int> connectionFds_;           // not owned; each one's peer pid
    std::map<int, std::size_t> peerConnections_; // by peer pid; no entry for none
    // The peers refused since they last held no connection: each is journalled once.
    std::set<int> refusedPeers_;
    // The request pipes of the connections whose programs have their pipes, by connection;
    // a connection takes its pipe out before it closes it.
    std::map<int, int> requestPipes_; // not owned
};

} // namespace instrument
