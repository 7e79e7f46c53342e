#include "reset_control.h"

#include "console.h"
#include "device_root.h"
#include "host/replace_file.h"
#include "instrument/link/kernel_objects_reap.h"
#include "instrument/link/write_cache.h"

#include <fstream>
#include <utility>

namespace instrument {

ResetControl::ResetControl(std::filesystem::path root, std::filesystem::path stateDir,
                           JournalWriter& journal, RunState& state, ProgramSupervisor& programs,
                           DeviceManager& devices, PowerModel power)
    : root_(std::move(root)), stateDir_(std::move(stateDir)), journal_(journal), state_(state),
      programs_(programs), devices_(devices), power_(power) {}

void ResetControl::LoadRelaunch() {
    std::lock_guard guard(state_.lock);
    std::ifstream in(stateDir_ / "relaunch.json", std::ios::binary);
    // Parsing without exceptions turns a missing or broken file into a discarded value, so the
    // boot goes on with no registration.
    Json record = Json::parse(in, nullptr, false);
    if (!record.is_discarded() && record.is_object() && record.contains("path")) {
        relaunch_ =
            RelaunchRegistration{record.value("path", ""), record.value("command_line", "")};
    }
}

void ResetControl::RequestAnswered() {
    {
        std::lock_guard guard(state_.lock);
        if (!pendingRestart_) {
            return; // nothing changed: the waiters sleep on
        }
        // Moving the value on only now keeps DoRestart from killing the requester before its
        // answer was sent.
        restartRequest_ = pendingRestart_;
        pendingRestart_.reset();
    }
    state_.changed.notify_all();
}

int ResetControl::WaitIdle() {
    std::unique_lock guard(state_.lock);
    state_.changed.wait(guard, [this] {
        return state_.stopping || (!programs_.AnyRunningLocked() && !RestartAheadLocked());
    });
    return programs_.LastExitStatusLocked();
}

void ResetControl::RequestRestart(std::uint32_t value) {
    std::lock_guard guard(state_.lock);
    if (!powerCut_) {
        pendingRestart_ = value;
    }
}

void ResetControl::PowerCut(Json entry) {
    // From here on nothing the instrument writes for a program reaches its flash.
    power::MarkPowerOff(stateDir_);
    journal_.Write(std::move(entry));
    {
        std::unique_lock guard(state_.lock);
        powerCut_ = true;
        pendingRestart_.reset();
        restartRequest_.reset();
        programs_.KillAllLocked();
        state_.changed.wait(guard, [this] { return !programs_.AnyRunningLocked(); });
    }
    const power::CutReport report =
        power::ApplyPowerCut(root_, stateDir_, power_.torn, power_.seed);
    journal_.Write({{"kind", "power_lost"},
                    {"files_restored", report.filesRestored},
                    {"names_undone", report.namesUndone},
                    {"torn", report.torn}});
    state_.changed.notify_all();
}

void ResetControl::RegisterRelaunch(RelaunchRegistration registration) {
    std::lock_guard guard(state_.lock);
    if (powerCut_) {
        return; // the program's request came in after the power went: the flash is not written
    }
    journal_.Write({{"kind", "relaunch_registration"},
                    {"path", registration.path},
                    {"command_line", registration.commandLine}});
    // The driver keeps the registration in the instrument's flash: it outlasts power cycles
    // until the next restart uses it.
    std::filesystem::path file = stateDir_ / "relaunch.json";
    std::filesystem::path temp = stateDir_ / "relaunch.json.new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << Json{{"path", registration.path}, {"command_line", registration.commandLine}}.dump();
    }
    host::ReplaceFile(temp, file);
    relaunch_ = std::move(registration);
}

void ResetControl::RunUntilIdle() {
    std::unique_lock guard(state_.lock);
    for (;;) {
        // A restart asked for and still being answered keeps the instrument up although its
        // requester may already have ended.
        state_.changed.wait(guard, [this] {
            // The optionals are tested for presence, so a requested value of 0 still causes a
            // restart.
            return operatorReset_ || restartRequest_ ||
                   (!programs_.AnyRunningLocked() && !pendingRestart_);
        });
        if (operatorReset_ || restartRequest_) {
            std::optional<std::uint32_t> value;
            if (!operatorReset_) {
                value = restartRequest_;
            }
            // DoRestart locks state_.lock itself and the mutex is not recursive; drivers must not
            // be unloaded under it either.
            guard.unlock();
            DoRestart(value);
            guard.lock();
            continue;
        }
        break;
    }
}

bool ResetControl::OperatorReset() {
    std::unique_lock guard(state_.lock);
    if (state_.stopping) {
        return false;
    }
    // Counting tells a finished reset from other wake-ups: with 2 restarts before, the wait ends
    // at 3. A driver's restart that finishes first serves the button too.
    const int before = restarts_;
    operatorReset_ = true;
    state_.changed.notify_all();
    state_.changed.wait(guard, [&] { return state_.stopping || restarts_ > before; });
    return restarts_ > before;
}

void ResetControl::DoRestart(std::optional<std::uint32_t> value) {
    journal_.Write(value ? Json{{"kind", "restart"}, {"value", *value}}
                         : Json{{"kind", "restart"}, {"by", "operator"}});
    {
        std::unique_lock guard(state_.lock);
        programs_.KillAllLocked();
        state_.changed.wait(guard, [this] { return !programs_.AnyRunningLocked(); });
    }
    // A reset unloads the drivers that programs loaded (their mounts and kernel objects with
    // them); the built-in GIO1: stays.
    devices_.UnloadActivated();
    EmptyTemp();
    RestoreConsole(stateDir_);
    ce_reap::ResetKernelObjects(stateDir_);
    std::optional<RelaunchRegistration> relaunch;
    {
        std::lock_guard guard(state_.lock);
        ++restarts_;
        relaunch.swap(relaunch_);
        // One reset serves a restart the driver asked for and the reset button alike.
        restartRequest_.reset();
        operatorReset_ = false;
        // The registration is used up: a power cut after the restart must not bring it back.
        host::RemoveFile(stateDir_ / "relaunch.json");
    }
    journal_.Write({{"kind", "reset_done"}, {"relaunch", relaunch.has_value()}});
    bool powerCut = false;
    {
        std::lock_guard guard(state_.lock);
        powerCut = powerCut_;
    }
    if (relaunch && !powerCut) {
        std::uint32_t error = 0;
        journal_.Write({{"kind", "relaunch"},
                        {"path", relaunch->path},
                        {"command_line", relaunch->commandLine}});
        if (programs_.StartProgram(relaunch->path, relaunch->commandLine, 0, &error) == 0) {
            journal_.Write({{"kind", "relaunch_failed"}, {"last_error", error}});
        }
    }
    state_.changed.notify_all();
}

void ResetControl::EmptyTemp() {
    if (!IsInstrumentRoot(root_)) {
        return; // a folder of the user's keeps its files
    }
    std::error_code ec;
    std::filesystem::path temp = root_ / "Temp";
    for (auto it = std::filesystem::directory_iterator(temp, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code removeError;
        std::filesystem::remove_all(it->path(), removeError);
    }
}

} // namespace instrument
