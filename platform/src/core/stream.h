// Handles that ReadFile, WriteFile and FlushFileBuffers serve: files, and any other kind of the
// layer that moves bytes (a serial port derives from this too).
#pragma once

#include "core/handles.h"

namespace ce_internal {

class StreamObject : public HandleObject {
  public:
    // Each returns false with the calling thread's last error set; done receives the bytes
    // moved, also on failure.
    virtual bool Read(void* buffer, DWORD size, DWORD& done) = 0;
    virtual bool Write(const void* buffer, DWORD size, DWORD& done) = 0;
    virtual bool Flush() = 0;
};

} // namespace ce_internal
