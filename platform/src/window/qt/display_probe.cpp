/*
 * Tests whether the display named in DISPLAY can be used by opening an XCB connection, which a
 * file-level pointer holds until it is released. Built without XCB, it takes a non-empty DISPLAY
 * as enough.
 */
#include "window/qt/display_probe.h"

#include <cstdlib>

#ifdef CEPLATFORM_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace ce_internal::qt {

#ifdef CEPLATFORM_HAVE_XCB
namespace {
xcb_connection_t* probe = nullptr;
} // namespace
#endif

bool DisplayReachable() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        return false;
    }
#ifdef CEPLATFORM_HAVE_XCB
    ReleaseDisplayProbe();
    probe = xcb_connect(display, nullptr);
    if (probe != nullptr && xcb_connection_has_error(probe) == 0) {
        return true;
    }
    // xcb_connect hands back a connection object even when connecting failed, so the failed one
    // has to be disconnected as well to free it.
    ReleaseDisplayProbe();
    return false;
#else
    return true;
#endif
}

void ReleaseDisplayProbe() {
#ifdef CEPLATFORM_HAVE_XCB
    if (probe != nullptr) {
        xcb_disconnect(probe);
        probe = nullptr;
    }
#endif
}

} // namespace ce_internal::qt
