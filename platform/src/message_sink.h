// What a window handle stands for when a message is posted to it: the receivers and their
// registration are declared with the test seam, since tests register their own receivers.
#pragma once

#include "ce_testing/message_sink.h"
