#include "window/terminal_input.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace ce_internal {
namespace {

struct Lines {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::string> waiting;
    bool ended = false;
    bool started = false;
    int readers = 0;
    std::function<void()> enter;
};

Lines& L() {
    static Lines* lines = new Lines; // the reader thread may outlive everything else
    return *lines;
}

void ReadLoop() {
    Lines& l = L();
    for (;;) {
        std::string line;
        bool got = static_cast<bool>(std::getline(std::cin, line));
        std::unique_lock lock(l.lock);
        if (!got) {
            l.ended = true;
            l.arrived.notify_all();
            return;
        }
        if (l.readers == 0 && l.enter) {
            std::function<void()> action = l.enter;
            lock.unlock();
            action();
            continue;
        }
        l.waiting.push_back(std::move(line));
        l.arrived.notify_all();
    }
}

void StartLocked(Lines& l) {
    if (!l.started) {
        l.started = true;
        std::thread(ReadLoop).detach();
    }
}

} // namespace

bool ReadTerminalLine(std::string& line) {
    Lines& l = L();
    std::unique_lock lock(l.lock);
    StartLocked(l);
    ++l.readers;
    l.arrived.wait(lock, [&] { return !l.waiting.empty() || l.ended; });
    --l.readers;
    if (l.waiting.empty()) {
        return false;
    }
    line = std::move(l.waiting.front());
    l.waiting.pop_front();
    return true;
}

void OnTerminalEnter(std::function<void()> action) {
    Lines& l = L();
    std::lock_guard guard(l.lock);
    l.enter = std::move(action);
    if (l.enter) {
        l.waiting.clear();
        StartLocked(l);
    }
}

} // namespace ce_internal
