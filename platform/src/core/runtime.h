// What a program knows about the instrument it runs on: the device root on the host, its own
// CE path and command line, and the connection to the instrument's services. Tests replace
// the setting through ce_testing/runtime.h.
#pragma once

#include "ce/types.h"

#include "instrument/link/config.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace ce_internal {

// Environment variables through which the instrument hands a program its setting.
inline constexpr const char* kEnvRoot = "INSTRUMENT_ROOT";
inline constexpr const char* kEnvModule = "INSTRUMENT_MODULE";
inline constexpr const char* kEnvCommandLine = "INSTRUMENT_CMDLINE";
inline constexpr const char* kEnvFrontEnd = "INSTRUMENT_FRONTEND";
// The window front end module to open instead of the one beside the program or the build's.
inline constexpr const char* kEnvWindowModule = "INSTRUMENT_WINDOW_MODULE";

// The host folder with the instrument's own state (ROOT/.instrument).
std::filesystem::path StateDir();
// The CE path of the running program, as the instrument gave it.
const std::u16string& ModulePath();
// The instrument's configuration, read at boot.
const instrument::Config& InstrumentConfig();

// The host folder that is the instrument's "\" (absolute, symbolic links resolved).
// Empty when the program does not run on an instrument.
const std::filesystem::path& DeviceRoot();
// The program's command line, as the instrument gave it.
const std::u16string& CommandLine();

// Called once by the program's entry: reads the setting and connects to the instrument.
// On failure it writes one line to stderr and returns false.
bool Boot(const char* programName);

// Called by ExitProcess and by the program's entry when its entry point returns, just before
// the process ends: tells the instrument the whole 32-bit exit code, of which the host's exit
// status keeps only the low 8 bits. Without an instrument it does nothing.
void ReportExitCode(std::uint32_t exitCode);

} // namespace ce_internal
