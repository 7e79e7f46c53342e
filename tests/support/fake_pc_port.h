// A PC port for tests: every Send is recorded as one message, and bytes put in are what the
// PC sent.
#pragma once

#include "channels/serial_link.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class FakePcPort : public PcPort {
  public:
    int Send(const BYTE* data, WORD length) override {
        sent.emplace_back(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    WORD Read(BYTE* destination, WORD n) override {
        WORD take = std::min<WORD>(n, Available());
        std::memcpy(destination, input.data() + readPosition, take);
        readPosition += take;
        return take;
    }
    WORD Available() override {
        return static_cast<WORD>(std::min<std::size_t>(input.size() - readPosition, 0xFFFF));
    }

    // A hung-up port stays so until it is reopened, which drops what the PC had sent.
    bool HungUp() const override { return hungUp; }
    bool Reopen() override {
        ++reopens;
        hungUp = false;
        input.clear();
        readPosition = 0;
        return true;
    }

    // What the PC sends.
    void Put(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    // The messages sent so far, forgotten.
    std::vector<std::string> Take() { return std::exchange(sent, {}); }

    std::vector<std::string> sent;
    std::vector<char> input;
    std::size_t readPosition = 0;
    bool hungUp = false;
    int reopens = 0;
};

// Random bytes that never hold "set_remote", so that they are ignored whatever they cut into.
inline std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string noise(size, 0);
    for (char& b : noise) {
        b = static_cast<char>(random() % 256);
    }
    for (std::size_t i = 0; i + 10 <= noise.size(); ++i) {
        if (noise.compare(i, 10, "set_remote") == 0) {
            noise[i] = 'S';
        }
    }
    return noise;
}

// n announcements in a row.
inline std::string SetRemoteFlood(int n) {
    std::string flood;
    for (int i = 0; i < n; ++i) {
        flood += "set_remote\r";
    }
    return flood;
}

} // namespace test_support
