// A PC port for tests: every Send is recorded as one message, and bytes put in are what the
// PC sent.
#pragma once

#include "channels/serial_link.h"

#include <algorithm>
#include <cstring>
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

    // What the PC sends.
    void Put(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    // The messages sent so far, forgotten.
    std::vector<std::string> Take() { return std::exchange(sent, {}); }

    std::vector<std::string> sent;
    std::vector<char> input;
    std::size_t readPosition = 0;
};

} // namespace test_support
