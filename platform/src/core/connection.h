// The program's connection to its instrument. One connection per process carries its
// requests (journal entries, program starts, exit codes, device handles and their I/O control
// requests) from all its threads; its end tells the instrument that the process is gone.
// Serial ports use connections of their own, which hold the port.
#pragma once

#include "ce_instrument/journal.h"
#include "instrument/link/proto.h"
#include "instrument/link/requests.h"

namespace ce_internal {

// Sends a request and waits for its reply. False when the instrument is unreachable.
bool CallInstrument(instrument::Json request, instrument::Json& reply);
// Sends a request whose reply nobody waits for.
bool PostToInstrument(instrument::Json request);
// Sends a device frame (an I/O control request, an open or a close of a handle) and waits for
// its reply (the request's tag is set here). False when the instrument is unreachable.
bool CallDevice(instrument::DeviceRequest& request, instrument::DeviceReply& reply);
// Sends a device frame whose reply nobody waits for.
bool PostDevice(instrument::DeviceRequest& request);
// Opens a further connection to the instrument (for a serial port); -1 on failure.
int OpenInstrumentConnection();
// The first request on such a connection and its answer (with up to count descriptors). The
// answer is read even when the request could not be sent: an instrument that refuses the
// connection (requests.h) sends its refusal and closes it at once, and the refusal is the
// answer then. False when no answer came.
bool AskOnNewConnection(int fd, const instrument::Json& request, instrument::Json& reply,
                        int* fds = nullptr, std::size_t count = 0);

} // namespace ce_internal
