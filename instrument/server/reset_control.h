// Restarts of the instrument: the requests of the firmware driver, the relaunch registration
// kept in the instrument's flash, and the reset itself (ending every program, emptying \Temp,
// forgetting the kernel objects and loaded drivers, starting the registered program).
#pragma once

#include "device_manager.h"
#include "driver.h"
#include "instrument/link/config.h"
#include "instrument/link/journal.h"
#include "program_supervisor.h"
#include "run_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace instrument {

class ResetControl : public FirmwareControl {
  public:
    ResetControl(std::filesystem::path root, std::filesystem::path stateDir, JournalWriter& journal,
                 RunState& state, ProgramSupervisor& programs, DeviceManager& devices,
                 PowerModel power = {});

    // At boot: the registration that an earlier run left in the flash.
    void LoadRelaunch();

    // A restart asked for by the firmware driver; it is due once its request was answered.
    void RequestRestart(std::uint32_t value) override;
    void RegisterRelaunch(RelaunchRegistration registration) override;
    // After a device request was answered and journalled: a restart it asked for is due.
    void RequestAnswered();

    // Waits until no program runs and no restart is ahead (or the instrument stops); the host
    // exit status (HostExitStatus) of the operator's last program.
    int WaitIdle();
    // Carries out due restarts until no program runs and no restart is ahead.
    void RunUntilIdle();
    // The reset button: the thread in RunUntilIdle carries the reset out as it does a restart
    // the driver asked for. Returns once it is done; false when the instrument stops first.
    bool OperatorReset();

    // The power is cut: entry (a "power_cut" journal entry) is journalled, every program ends,
    // the volumes' write cache is lost and no restart follows; the next boot is a cold one.
    // Returns once it is done.
    void PowerCut(Json entry);

    // Restarts carried out; needs state.lock held.
    int RestartsLocked() const { return restarts_; }
    // A restart is asked for (answered and due, or still being answered) or the reset button
    // was pressed, and it is not done yet; needs state.lock held.
    bool RestartAheadLocked() const { return restartRequest_ || pendingRestart_ || operatorReset_; }

  private:
    // value: the restart the driver asked for; none for the operator's reset button.
    void DoRestart(std::optional<std::uint32_t> value);
    void EmptyTemp();

    const std::filesystem::path root_;
    const std::filesystem::path stateDir_;
    JournalWriter& journal_;
    RunState& state_;
    ProgramSupervisor& programs_;
    DeviceManager& devices_;
    const PowerModel power_;
    // Guarded by state_.lock.
    std::optional<RelaunchRegistration> relaunch_;
    std::optional<std::uint32_t> pendingRestart_; // asked for, not yet answered
    std::optional<std::uint32_t> restartRequest_;
    bool operatorReset_ = false; // the reset button was pressed, the reset is not done yet
    bool powerCut_ = false;      // the power is off: nothing starts again
    int restarts_ = 0;
};

} // namespace instrument
