// What the dialog sends to a PC that follows the update over the serial link. The serial
// link implements it; without a link the dialog sends nothing.
#pragma once

#include "ce/types.h"

#include <cstddef>

class PcLink {
  public:
    virtual ~PcLink() = default;
    // A log text, converted to the system code page by the protocol.
    virtual void SendText(LPCWSTR text) = 0;
    // A progress value from 0 to 10000.
    virtual void SendProgress(int value) = 0;
    // Bytes as they are, e.g. the final state "resp_stat_ok\r".
    virtual void SendBytes(const char* bytes, std::size_t size) = 0;
};
