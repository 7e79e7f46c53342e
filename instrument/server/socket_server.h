// The instrument's socket (ROOT/.instrument/kernel.sock): accepts the programs' connections,
// reads their requests and hands each to the part of the instrument that answers it. A
// connection that opens a device then carries that handle's I/O control requests; one that
// opens a serial port holds that port.
#pragma once

#include "device_manager.h"
#include "host/unique_fd.h"
#include "instrument/journal.h"
#include "instrument/proto.h"
#include "program_supervisor.h"
#include "reset_control.h"
#include "serial_ports.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace instrument {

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

    SocketServer(std::filesystem::path stateDir, Parts parts);
    // Closes the socket and removes its file.
    ~SocketServer();

    // Binds and listens; false with a message on failure.
    bool Bind(std::string& error);
    void StartAccepting();

    // Shutting down, in this order: no new connection is served and open ones are ended,
    // the accepting thread has stopped, every connection's thread has ended.
    void BeginStop();
    void StopAccepting();
    void JoinConnections();

  private:
    void AcceptLoop();
    void ServeConnection(host::UniqueFd fd);
    void ServeDevice(int fd, const Json& openRequest);
    void ShutdownConnectionsLocked();

    const std::filesystem::path stateDir_;
    Parts parts_;
    host::UniqueFd listenFd_;
    std::thread acceptThread_;

    // Rules: stopping_, connectionThreads_ and connectionFds_ only under lock_. Each
    // connection's thread owns its descriptor and closes it under lock_ after taking it out
    // of connectionFds_, so a shutdown through connectionFds_ never reaches a closed or reused
    // descriptor.
    std::mutex lock_;
    bool stopping_ = false;
    std::vector<std::thread> connectionThreads_;
    std::vector<int> connectionFds_; // not owned
};

} // namespace instrument
