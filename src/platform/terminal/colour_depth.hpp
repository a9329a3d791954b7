#pragma once
// How many colours the terminal takes, from the environment (TERM, COLORTERM)
// and TERM's compiled terminfo entry, found where terminal libraries look
// for it. A terminal that declares nothing gets the eight ANSI colours.
#include "platform/terminal/pure/colours.hpp"

namespace platform {

// Looked up once; later calls give the same answer.
ColourDepth terminal_colour_depth();

}  // namespace platform
