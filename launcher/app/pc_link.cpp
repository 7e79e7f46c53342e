#include "app/pc_link.h"

#include "channels/serial_link.h"

#include <new>

std::unique_ptr<PcPort> OpenPcLink(BYTE port, DWORD bitRate, int retries) {
    return KeepWhenOpen(std::unique_ptr<SerialLink>(new (std::nothrow) SerialLink(port, bitRate)),
                        retries);
}
