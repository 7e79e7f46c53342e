// The instrument's serial (COM) ports: each [[serial]] table of the configuration gives a port
// a line, a pseudo-terminal pair made at boot or a host tty. The instrument keeps every line
// open for as long as it runs, across resets, so the PC's end of a pair stays connected; it
// publishes that end as ROOT/.instrument/COM<port>. A program opening a port gets the
// descriptor of the instrument's end of the line with the answer and holds the port (no other
// open succeeds) until it closes it or its connection ends.
#pragma once

#include "host/unique_fd.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "instrument/link/proto.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace instrument {

class SerialPorts {
  public:
    SerialPorts(std::filesystem::path stateDir, const Config& config, JournalWriter& journal);
    // Removes the published links; the lines close with the instrument, each once the PC's end
    // has read what it was given (or is closed, or has stopped reading).
    ~SerialPorts();
    SerialPorts(const SerialPorts&) = delete;
    SerialPorts& operator=(const SerialPorts&) = delete;

    // At boot: makes the pseudo-terminal pairs and opens the host ttys (journalled as
    // "serial_port"); false with a message when a line cannot be had.
    bool Start(std::string& error);
    // Serves a SerialOpen request (requests.h) on its own connection: answers it (the line's
    // descriptor goes with a success) and holds the port until a SerialClose or the
    // connection's end. openRequest holds the request's fields, checked, and the peer's pid.
    void Serve(int connection, const Json& openRequest);
    // Whether something outside the instrument may use a line now: a host tty, or a pair whose
    // PC end is open.
    bool PcHoldsALine();

  private:
    struct Line {
        std::uint32_t port = 0;
        std::string device;
        std::string hostPath; // the tty (for a pair: the PC's end)
        host::UniqueFd fd;    // the instrument's end
        int holder = -1;      // connection of the program that holds the port (not owned)
        int watch = -1;       // pair: the inotify watch of the PC's end
        int pcOpens = 0;      // pair: opens of the PC's end not yet closed
    };

    bool OpenLine(Line& line, std::string& error);
    // Frees the port if connection holds it.
    void Release(std::uint32_t port, int connection);

    const std::filesystem::path stateDir_;
    const Config& config_;
    JournalWriter& journal_;
    std::mutex lock_; // guards every Line's holder
    std::vector<Line> lines_;
    // Sees the PC's ends of the pairs opened and closed (PcHoldsALine); under lock_.
    host::UniqueFd watches_;
};

} // namespace instrument
