// The instrument's journal, for programs that record what they did there (the cabinet
// installer records each install).
#pragma once

#include "instrument/link/proto.h"

namespace ce_internal {

// Appends an entry to the instrument's journal (kind and fields); the instrument adds the
// time and the process. Failures are ignored: the journal must not change what programs do.
void Journal(instrument::Json entry);

} // namespace ce_internal
