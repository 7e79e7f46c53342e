// Handles to processes of the instrument by their process id, for tests that open them: the
// layer's own declaration (kobjects/process_object.h); there is no hook besides.
#pragma once

#include "kobjects/process_object.h"
