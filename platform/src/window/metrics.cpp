// Metrics of the instrument's screen that the window layer computes with.
#include "core/runtime.h"
#include "window/model.h"

namespace ce_internal {

int ScreenDpi() {
    return static_cast<int>(InstrumentConfig().dpi);
}

int MulDivRound(int value, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    long long product = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    long long result =
        product >= 0 ? (product + half) / denominator : -((-product + half) / denominator);
    return static_cast<int>(result);
}

} // namespace ce_internal
