// The receivers of posted messages, for tests and benchmarks that register their own: they use
// the layer's registration itself (core/message_sink.h); there is no hook besides.
#pragma once

#include "core/message_sink.h"
