// Cabinet files that a packed folder brings, installed by the cabinet installer.
#pragma once

#include "items/packed_item.h"

#include <cstddef>

// Installs the cabinet file that its packed folder brings.
class CabInstallItem : public PackedItem {
  public:
    // A path that does not fit into cabPath leaves it empty.
    CabInstallItem(const PayloadRecord& record, LPCWSTR cabinet);

    BOOL Run() override;

    WCHAR cabPath[MAX_PATH] = {};
};

inline constexpr std::size_t kCabInstallCommandCapacity = 2 * MAX_PATH;
// Forms the cabinet installer's command line for `cabinet` into `out`: its fixed options and
// the cabinet's path in double quotes. False when the cabinet is empty or the line does not fit.
bool FormCabInstallCommandLine(LPWSTR out, std::size_t capacity, LPCWSTR cabinet);
