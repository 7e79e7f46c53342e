// What tests see of a serial link beyond its interface: where the transmit area stands, one
// queue entry, and a switch that keeps the link's thread from transmitting so that messages
// wait. Only test programs use it.
#pragma once

#include "channels/serial_link.h"

struct SerialLinkTestView {
    struct Offsets {
        WORD dataRead;
        WORD dataWrite;
        WORD queueRead;
        WORD queueWrite;
    };
    struct Entry {
        WORD offset;
        WORD length;
        BYTE state; // 0 free, 1 queued, 2 being written, 3 written, 4 dropped
    };
    static Offsets TransmitOffsets(const SerialLink& link);
    static Entry QueueEntry(const SerialLink& link, WORD index);
    // While held, the thread receives but writes nothing; letting go wakes it.
    static void HoldTransmit(SerialLink& link, bool hold);
    // True when the link is open and its thread has ended on its own, waiting up to waitMs
    // for the thread's end.
    static bool ThreadEnded(const SerialLink& link, DWORD waitMs = 0);
    // True when a close gave up waiting for the thread and terminated it.
    static bool ThreadAbandoned(const SerialLink& link);
};
