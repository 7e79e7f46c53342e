// The table from host errno values to the instrument's error codes, for tests that check it
// case by case: the layer's own declaration (fs/errors.h); there is no hook besides.
#pragma once

#include "fs/errors.h"
