// Exit codes of the instrument's programs that place the files of a packed folder: the folder
// unpacker and the cabinet installer.
#pragma once

#include "tools/packfolder/pack_format.h"

namespace packfolder {

inline constexpr int kExitUsage = 1;   // bad command line
inline constexpr int kExitInput = 3;   // the packed folder cannot be read
inline constexpr int kExitDamaged = 4; // damaged packed folder
inline constexpr int kExitRefused = 5; // a stored path that may not be written to
inline constexpr int kExitPlace = 6;   // the files could not be placed

// The exit code for a packed folder whose index does not open.
inline int OpenFaultExitCode(Fault fault) {
    return fault == Fault::BadPath ? kExitRefused
           : fault == Fault::Read  ? kExitInput
                                   : kExitDamaged;
}

} // namespace packfolder
