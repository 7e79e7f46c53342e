// The folder unpacker that the package carries: where it lives, where its input goes, and
// the command line it is started with.
#pragma once

#include "ce/kernel.h"
#include "ce/types.h"
#include "wire/names.h"

#include <cstddef>

inline constexpr LPCWSTR kUnpackerProgramPath = names::kUnpackerProgram;
// Every packed payload is extracted here before the unpacker runs.
inline constexpr LPCWSTR kUnpackerInputPath = names::kPackedPayloadFile;
inline constexpr LPCWSTR kUnpackerCommandFormat = u"/up %s";
inline constexpr std::size_t kUnpackerCommandCapacity = MAX_PATH;

// Forms "/up <input path>" into a buffer of `capacity` characters (terminator included).
// False, with an empty buffer, when it does not fit.
inline bool FormUnpackerCommandLine(LPWSTR buffer, std::size_t capacity,
                                    LPCWSTR inputPath = kUnpackerInputPath) {
    if (buffer == nullptr || capacity == 0) {
        return false;
    }
    if (inputPath == nullptr ||
        FormatWide(buffer, capacity, kUnpackerCommandFormat, inputPath) < 0) {
        buffer[0] = 0;
        return false;
    }
    return true;
}
