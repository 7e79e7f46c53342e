// The instrument setting of the program, as tests replace it: with these the layer works on a
// plain folder without an instrument. What the layer reads of it is core/runtime.h.
#pragma once

#include "core/runtime.h"

#include "instrument/link/config.h"

#include <filesystem>
#include <string>

namespace ce_internal {

void SetDeviceRootForTesting(const std::filesystem::path& root);
void SetConfigForTesting(const instrument::Config& config);
void SetModulePathForTesting(const std::u16string& path);
// For tests that run a program's command line handling without an instrument.
void SetCommandLineForTesting(const std::u16string& line);

} // namespace ce_internal
