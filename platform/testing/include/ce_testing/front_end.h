// The choice of the front end, for tests that check it: declared with the layer in
// core/front_end.h; tests choose through INSTRUMENT_FRONTEND or the configuration.
#pragma once

#include "core/front_end.h"
