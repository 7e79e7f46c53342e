// libFuzzer target: the instrument's socket server reads one connection's bytes. The input is
// what a peer sends (its first byte picks the kind of peer); the server decodes and dispatches
// every request to the instrument's parts on a temporary root where no program can start, and
// a stand-in driver "FUZ1:" answers the device requests. Nothing may abort, crash or hang.
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "instrument/server/socket_server.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using instrument::SocketServer;

// Answers every request with the first bytes of its input.
class EchoContext : public instrument::DeviceContext {
  public:
    instrument::IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                                   bool hasOut, const std::string&) override {
        instrument::IoResult r;
        r.ok = (code & 1u) == 0;
        r.error = r.ok ? 0 : 87;
        if (hasOut) {
            r.out = in.substr(0, std::min<std::size_t>(outSize, 64));
        }
        return r;
    }
};

class EchoDriver : public instrument::Driver {
  public:
    std::unique_ptr<instrument::DeviceContext> Open(std::uint32_t, int, std::uint32_t*) override {
        return std::make_unique<EchoContext>();
    }
};

struct Instrument {
    Instrument()
        : root(Root()), stateDir(root / ".instrument"), config(Load(stateDir)),
          journal("/dev/null"), devices(root, stateDir, config, journal),
          programs(root, stateDir, journal, state, config.checkPrograms),
          resets(root, stateDir, journal, state, programs, devices),
          serial(stateDir, config, journal),
          server(stateDir, {journal, programs, devices, resets, serial}) {
        devices.AddBuiltIn("FUZ1:", std::make_unique<EchoDriver>());
    }

    static fs::path Root() {
        fs::path root = fs::temp_directory_path() / ("socket-fuzz-" + std::to_string(getpid()));
        for (const char* folder : {"ROMDisk", "Windows", "Temp", ".instrument"}) {
            fs::create_directories(root / folder);
        }
        std::ofstream(root / ".instrument" / "instrument.toml") << instrument::DefaultConfigText();
        return root;
    }
    static instrument::Config Load(const fs::path& stateDir) {
        std::string error;
        auto config = instrument::LoadConfig(stateDir / "instrument.toml", error);
        if (!config) {
            std::abort();
        }
        return *config;
    }

    fs::path root;
    fs::path stateDir;
    instrument::Config config;
    instrument::RunState state;
    instrument::JournalWriter journal;
    instrument::DeviceManager devices;
    instrument::ProgramSupervisor programs;
    instrument::ResetControl resets;
    instrument::SerialPorts serial;
    SocketServer server;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Instrument* box = [] {
        // As in the instrument: answers to a program that is gone fail instead of ending it.
        instrument::BlockPipeSignal();
        return new Instrument; // one instrument for the whole run
    }();
    if (size == 0) {
        return 0;
    }
    SocketServer::Peer peer;
    peer.kind = static_cast<SocketServer::Peer::Kind>(data[0] % 3);
    peer.pid = getpid();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    // The peer sends its bytes, ends its sending side and reads every answer.
    std::thread client([&] {
        std::size_t sent = 1;
        while (sent < size) {
            ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        shutdown(ends[1], SHUT_WR);
        char buffer[4096];
        while (recv(ends[1], buffer, sizeof(buffer), 0) > 0) {
        }
    });
    box->server.Serve(ends[0], peer);
    close(ends[0]);
    client.join();
    close(ends[1]);
    return 0;
}
