// How a program shows things to the operator; declared with the test seam, since tests check
// the choice.
#pragma once

#include "ce_testing/front_end.h"
