#include "app/pc_link.h"

std::unique_ptr<PcPort> OpenPcLink(BYTE port, DWORD bitRate, int retries) {
    // The serial link's implementation is not part of this build yet: without it there is no
    // PC link and the launcher works without a PC. With it, this becomes
    // KeepWhenOpen(std::unique_ptr<SerialLink>(new (std::nothrow) SerialLink(port, bitRate)),
    //              retries).
    static_cast<void>(port);
    static_cast<void>(bitRate);
    static_cast<void>(retries);
    return nullptr;
}
