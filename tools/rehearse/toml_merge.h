// Merging a TOML fragment into an instrument's configuration or a samples file, as
// scripts/merge-config.py does: tables key by key; an entry of [[volume]], [[serial]] or
// [[store]] changes the one with the same path, port or name, or is added; other arrays of
// tables ([[locked_file]]) are added to; any other value replaces the one there.
#pragma once

#include <toml++/toml.h>

namespace rehearse {

void MergeToml(toml::table& into, const toml::table& changes);

} // namespace rehearse
