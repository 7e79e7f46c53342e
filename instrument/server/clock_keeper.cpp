#include "clock_keeper.h"

#include "instrument/link/instrument_clock.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace instrument {
namespace {

// How often the keeper looks; a jump costs at most this much wall time.
constexpr auto kLookEvery = std::chrono::microseconds(500);
// How long every program must wait with no deadline before that counts as a deadlock.
constexpr auto kDeadlockAfter = std::chrono::milliseconds(1000);
// The exit code of programs ended for a deadlock (STATUS_POSSIBLE_DEADLOCK).
constexpr std::uint32_t kDeadlockExitCode = 0xC0000194;

} // namespace

ClockKeeper::ClockKeeper(std::filesystem::path stateDir, RunState& state,
                         ProgramSupervisor& programs, ResetControl& resets, SerialPorts& serial,
                         JournalWriter& journal)
    : stateDir_(std::move(stateDir)), state_(state), programs_(programs), resets_(resets),
      serial_(serial), journal_(journal) {}

ClockKeeper::~ClockKeeper() {
    Stop();
}

void ClockKeeper::Start() {
    if (ce_clock::InstrumentClock::SkipIdle()) {
        thread_ = std::thread([this] { Loop(); });
    }
}

void ClockKeeper::Stop() {
    if (thread_.joinable()) {
        state_.Stop();
        thread_.join();
    }
}

void ClockKeeper::Loop() {
    using Clock = std::chrono::steady_clock;
    // When the programs were first seen all waiting with no deadline (a zero time: not now).
    Clock::time_point deadlockSince{};
    for (;;) {
        std::vector<int> pids;
        std::map<int, std::string> paths;
        bool atWork = false;
        {
            std::unique_lock guard(state_.lock);
            if (state_.changed.wait_for(guard, kLookEvery, [this] { return state_.stopping; })) {
                return;
            }
            atWork = AtWorkLocked();
            for (const ProgramRecord& record : programs_.ProgramsLocked()) {
                if (record.running) {
                    pids.push_back(record.pid);
                    paths[record.pid] = record.cePath;
                }
            }
        }
        // A PC that holds a line's far end acts in real time: nothing is skipped meanwhile.
        if (pids.empty() || atWork || serial_.PcHoldsALine()) {
            deadlockSince = {};
            continue;
        }
        ce_clock::IdleLook look = ce_clock::LookForIdle(pids);
        if (look.idleness == ce_clock::Idleness::Stale) {
            ce_clock::WakeWaiters();
        } else if (look.idleness == ce_clock::Idleness::Due) {
            deadlockSince = {};
            // Looked at again after the programs were seen waiting: what a request asked for
            // before its answer, and the entries written before the wait, are known by then.
            {
                std::lock_guard guard(state_.lock);
                atWork = AtWorkLocked();
            }
            if (!atWork && !JournalWatcherBehind(stateDir_, journal_.LastSeq())) {
                ce_clock::AdvanceTo(look.earliest);
            }
        } else if (look.idleness == ce_clock::Idleness::Deadlock) {
            const auto now = Clock::now();
            if (deadlockSince == Clock::time_point{}) {
                deadlockSince = now;
            } else if (now - deadlockSince >= kDeadlockAfter) {
                for (ce_clock::Waiter& waiter : look.waiters) {
                    waiter.what = paths[waiter.pid] + ": " + waiter.what;
                }
                ReportDeadlock(look);
                deadlockSince = {};
            }
        } else {
            deadlockSince = {};
        }
    }
}

bool ClockKeeper::AtWorkLocked() {
    if (resets_.RestartAheadLocked()) {
        return true;
    }
    for (const ProgramRecord& record : programs_.ProgramsLocked()) {
        if (record.running && (record.terminateCode || record.killedByReset)) {
            return true;
        }
    }
    return false;
}

void ClockKeeper::ReportDeadlock(const ce_clock::IdleLook& look) {
    Json waits = Json::array();
    std::fprintf(stderr, "instrument: deadlock: every program waits and nothing can wake it\n");
    for (const ce_clock::Waiter& waiter : look.waiters) {
        waits.push_back({{"pid", waiter.pid}, {"thread", waiter.tid}, {"waits_on", waiter.what}});
        std::fprintf(stderr, "  pid %d thread %d waits on %s\n", waiter.pid, waiter.tid,
                     waiter.what.c_str());
    }
    journal_.Write({{"kind", "deadlock"}, {"waits", waits}});
    std::vector<int> ended;
    for (const ce_clock::Waiter& waiter : look.waiters) {
        if (ended.empty() || ended.back() != waiter.pid) {
            ended.push_back(waiter.pid);
            programs_.TerminateProgram(waiter.pid, kDeadlockExitCode);
        }
    }
}

} // namespace instrument
