// The process's handle table, for tests that check that a call never names a closed handle:
// the layer's own declaration (core/handles.h); there is no hook besides.
#pragma once

#include "core/handles.h"
