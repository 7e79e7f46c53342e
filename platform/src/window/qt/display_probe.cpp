#include "window/qt/display_probe.h"

#include <cstdlib>

#ifdef CEPLATFORM_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace ce_internal::qt {

bool DisplayReachable() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        return false;
    }
#ifdef CEPLATFORM_HAVE_XCB
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);
    }
    return ok;
#else
    return true;
#endif
}

} // namespace ce_internal::qt
