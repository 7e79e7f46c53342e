// The instrument setting of the program, as tests read and replace it: with these the layer
// works on a plain folder without an instrument.
#pragma once

#include "ce/types.h"

#include "instrument/link/config.h"

#include <filesystem>
#include <string>

namespace ce_internal {

// The host folder with the instrument's own state (ROOT/.instrument).
std::filesystem::path StateDir();
// The CE path of the running program, as the instrument gave it.
const std::u16string& ModulePath();
// The instrument's configuration, read at boot.
const instrument::Config& InstrumentConfig();

void SetDeviceRootForTesting(const std::filesystem::path& root);
void SetConfigForTesting(const instrument::Config& config);
void SetModulePathForTesting(const std::u16string& path);

} // namespace ce_internal
