// The instrument's own check of what it starts. Where "\Windows\setupkeys" holds public key
// files (*.pub), signatures are demanded: a program file that carries a package is started only
// when its package is signed by one of those keys and every byte the signature covers is as
// signed, the launcher's own bytes included (trust/package_trust.h). The launcher inside checks
// too, but it travels inside the file it checks. A program without a package, or any program
// on an instrument without keys, is started without this check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace instrument {

// Why the program file (a host path below root) may not be started, or nothing when it may.
std::optional<std::string> StartRefusal(const std::filesystem::path& root,
                                        const std::filesystem::path& program);

} // namespace instrument
