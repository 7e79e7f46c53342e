// Opening the PC link: the serial link on the launcher's port at 115200 bit/s, kept only when
// its port is open. Under remote control the open is tried again a few times first.
#pragma once

#include "ce/kernel.h"
#include "ce/types.h"
#include "channels/serial_link.h"

#include <memory>
#include <utility>

constexpr DWORD kPcBitRate = 115200;
constexpr int kPcOpenRetries = 10;
constexpr DWORD kPcOpenRetryMs = 500;

// The link when it is open, after up to `retries` further tries of Open (each after a pause of
// kPcOpenRetryMs, stopping at the first success); null otherwise, the link then destroyed.
template <class Link>
std::unique_ptr<PcPort> KeepWhenOpen(std::unique_ptr<Link> link, int retries,
                                     void (*pause)(DWORD) = Sleep) {
    if (link == nullptr) {
        return nullptr;
    }
    for (int attempt = 0; attempt < retries && !link->IsOpen(); ++attempt) {
        pause(kPcOpenRetryMs);
        link->Open();
    }
    if (!link->IsOpen()) {
        return nullptr;
    }
    return std::unique_ptr<PcPort>(std::move(link));
}

// The serial link on `port` at `bitRate`, kept when open after `retries` further tries.
std::unique_ptr<PcPort> OpenPcLink(BYTE port, DWORD bitRate, int retries);
