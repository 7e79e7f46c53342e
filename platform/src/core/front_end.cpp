// The choice of the front end, from the program's setting and what it runs on.
#include "core/front_end.h"

#include "core/runtime.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ce_internal {
namespace {

std::atomic<BeforeDeviceRequestHook> beforeDeviceRequest{nullptr};

} // namespace

FrontEnd ChosenFrontEnd() {
    std::string mode = InstrumentConfig().frontEnd;
    if (const char* env = std::getenv(kEnvFrontEnd); env != nullptr && *env != 0) {
        mode = env;
    }
    if (mode == "headless") {
        return FrontEnd::Headless;
    }
    if (mode == "terminal") {
        return FrontEnd::Terminal;
    }
    if (mode == "window") {
        return FrontEnd::Window;
    }
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != 0) {
        return FrontEnd::Window;
    }
    return isatty(0) && isatty(1) ? FrontEnd::Terminal : FrontEnd::Headless;
}

void SetBeforeDeviceRequestHook(BeforeDeviceRequestHook hook) {
    beforeDeviceRequest.store(hook);
}

void BeforeDeviceRequest() {
    if (BeforeDeviceRequestHook hook = beforeDeviceRequest.load()) {
        hook();
    }
}

} // namespace ce_internal
