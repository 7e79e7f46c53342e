// The program's connection to its instrument. One control connection per process carries
// short requests (journal entries, program starts, exit codes); its end tells the instrument
// that the process is gone. Blocking device requests use connections of their own.
#pragma once

#include "ce_instrument/journal.h"
#include "instrument/proto.h"

namespace ce_internal {

// Sends a request on the control connection and waits for its reply. A passed descriptor in
// the reply lands in *fd when fd is given. False when the instrument is unreachable.
bool CallInstrument(const instrument::Json& request, instrument::Json& reply, int* fd = nullptr);
// Opens a further connection to the instrument (for a device handle); -1 on failure.
int OpenInstrumentConnection();

} // namespace ce_internal
