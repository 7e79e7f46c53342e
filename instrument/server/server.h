// The running instrument: it serves the programs' requests over its socket, starts and
// supervises every program, keeps the device manager with its drivers, and carries out
// restarts.
#pragma once

#include "instrument/config.h"
#include "instrument/journal.h"
#include "instrument/proto.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace instrument {

// What a driver answers to one I/O control request.
struct IoResult {
    bool ok = false;
    std::uint32_t error = 0;
    std::string out;                         // bytes for the output buffer
    std::optional<std::uint32_t> returned;   // bytes reported as returned, when not out's size
    std::optional<std::uint32_t> resultWord; // written through the output pointer itself
};

class Server;

// One open handle of a driver.
class DeviceContext {
  public:
    virtual ~DeviceContext() = default;
    // outContent: what the caller's output buffer held, for drivers that read their request
    // from it.
    virtual IoResult IoControl(std::uint32_t code, const std::string& in, std::uint32_t outSize,
                               bool hasOut, const std::string& outContent) = 0;
};

// A stream driver of the device manager.
class Driver {
  public:
    virtual ~Driver() = default;
    // Opens a handle; null with *error set when the driver refuses.
    virtual std::unique_ptr<DeviceContext> Open(std::uint32_t access, int pid,
                                                std::uint32_t* error) = 0;
};

std::unique_ptr<Driver> MakeGio1Driver(Server& server);
// Loads a stream driver from a shared object and starts its device with the prefix's
// entry points; null with *error (and a reason in *detail) on failure.
// What the instrument gives a loaded driver (see DriverHost in instrument/driver_abi.h).
struct DriverServices {
    void* context = nullptr;
    std::uint32_t (*resolvePath)(void*, const char*, char*, std::uint32_t) = nullptr;
    void (*journal)(void*, const char*) = nullptr;
    std::string stateDir;
    std::string settings;
};

std::unique_ptr<Driver> LoadStreamDriver(const std::filesystem::path& file,
                                         const std::string& prefix, const std::string& activeKey,
                                         std::uint32_t context, const DriverServices& services,
                                         std::uint32_t* error, std::string* detail);

struct RelaunchRegistration {
    std::string path;        // CE path, UTF-8
    std::string commandLine; // UTF-8
};

struct ProgramRecord {
    int pid = 0;
    std::string cePath;
    std::string commandLine;
    int owner = 0;
    bool running = true;
    int exitCode = 0;
    std::optional<int> terminateCode; // exit code given by TerminateProcess
};

class Server {
  public:
    Server(std::filesystem::path root, Config config);
    ~Server();

    // Binds the socket; false with a message when another instrument serves this root.
    bool Start(std::string& error);
    // Starts a program as the operator would (owner 0). Returns the pid or 0 with *error.
    int StartProgram(const std::string& cePath, const std::string& commandLine, int owner,
                     std::uint32_t* error);
    // Waits until no program runs and no restart is under way, then stops serving.
    void RunUntilIdle();

    // Ends a program at once (SIGKILL) with the given exit code; false if it is not running.
    bool TerminateProgram(int pid, int exitCode);

    // Called by drivers.
    void RequestRestart(std::uint32_t value);
    void RegisterRelaunch(RelaunchRegistration registration);
    JournalWriter& Journal() { return journal_; }
    const Config& Configuration() const { return config_; }

    // Summary figures for the end of a run.
    struct Summary {
        int programsStarted = 0;
        int restarts = 0;
        int lastExitCode = 0;
        std::vector<ProgramRecord> programs;
    };
    Summary Results();

  private:
    // The services of loaded drivers: context is the server.
    static std::uint32_t DriverResolvePath(void* context, const char* cePath, char* out,
                                           std::uint32_t capacity);
    static void DriverJournal(void* context, const char* entryJson);
    void AcceptLoop();
    void ServeConnection(int fd);
    void ServeDevice(int fd, const Json& openRequest);
    // ActivateDevice and DeactivateDevice of a program.
    Json ActivateDevice(const Json& request, int pid);
    Json DeactivateDevice(const Json& request, int pid);
    void ReapLoop();
    void DoRestart(std::uint32_t value);
    void EmptyTemp();
    bool AnyRunning() const; // with lock_ held

    std::filesystem::path root_;
    std::filesystem::path stateDir_;
    Config config_;
    JournalWriter journal_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    bool stopping_ = false;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<int, ProgramRecord> programs_;
    std::vector<int> order_;
    std::optional<RelaunchRegistration> relaunch_;
    std::optional<std::uint32_t> pendingRestart_; // asked for, not yet answered
    std::optional<std::uint32_t> restartRequest_;
    // A restart is asked for: answered and due, or still being answered.
    bool RestartAhead() const { return restartRequest_ || pendingRestart_; }
    int restarts_ = 0;
    int lastTopLevelPid_ = 0;
    std::map<std::string, std::unique_ptr<Driver>> drivers_; // by device name, "GIO1:"
    std::map<std::uint32_t, std::string> activations_;       // loaded drivers by handle
    std::uint32_t nextActivation_ = 1;
    std::vector<std::thread> connectionThreads_;
    std::vector<int> connectionFds_;
    std::thread acceptThread_;
    std::thread reapThread_;
};

} // namespace instrument
