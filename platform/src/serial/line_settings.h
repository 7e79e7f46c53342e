// The serial ports' line settings as termios: the mapping that GetCommState and SetCommState
// use.
#pragma once

#include "ce/comm.h"

#include <termios.h>

namespace ce_internal {

// Puts the line settings of dcb into t, in raw mode (no line editing, echo, signals or output
// processing: bytes pass unchanged). False when the line cannot take a setting; t may then be
// partly changed.
bool DcbToTermios(const DCB& dcb, termios& t);
// Fills the members of dcb that termios holds (bit rate, framing, parity check, RTS/CTS and
// XON/XOFF flow with its characters) from t; the other members keep their values.
void TermiosToDcb(const termios& t, DCB& dcb);

} // namespace ce_internal
