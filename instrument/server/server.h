// The running instrument: the parts it is made of, started and stopped in order. The socket
// server serves the programs' requests, the program supervisor starts and reaps the programs,
// the device manager keeps the drivers, the reset control carries out restarts and the serial
// ports keep their lines.
#pragma once

#include "clock_keeper.h"
#include "device_manager.h"
#include "host/unique_fd.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "program_supervisor.h"
#include "reset_control.h"
#include "run_state.h"
#include "serial_ports.h"
#include "socket_server.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace instrument {

class Server {
  public:
    Server(std::filesystem::path root, Config config);
    ~Server();

    // Binds the socket; false with a message when another instrument serves this root.
    // powerCycle: the power was cut before this boot, which is then a cold one whatever the
    // last run left.
    bool Start(std::string& error, bool powerCycle = false);
    // Starts a program as the operator would (owner 0). Returns the pid or 0 with *error.
    int StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                     std::uint32_t* error);
    // Waits until no program runs and no restart is under way, then stops serving.
    void RunUntilIdle();

    // Summary figures for the end of a run.
    struct Summary {
        int programsStarted = 0;
        int restarts = 0;
        int lastExitStatus = 0; // host exit status of the operator's last program
        std::vector<ProgramRecord> programs;
    };
    Summary Results();

  private:
    const std::filesystem::path root_;
    const std::filesystem::path stateDir_;
    const Config config_;
    host::UniqueFd lockFd_; // held for the instrument's life; closed last
    bool marked_ = false;   // this run made the running marker, and removes it as it ends
    RunState state_;
    JournalWriter journal_;
    DeviceManager devices_;
    ProgramSupervisor programs_;
    ResetControl resets_;
    SerialPorts serial_; // the lines outlast every reset
    ClockKeeper clock_;
    SocketServer sockets_;
};

} // namespace instrument
