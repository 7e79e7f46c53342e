// The serial ports' line settings as termios, for tests that check the mapping case by case:
// the layer's own declaration (serial/line_settings.h); there is no hook besides.
#pragma once

#include "serial/line_settings.h"
