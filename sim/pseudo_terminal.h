#pragma once
// The line a host opens: a new pseudo-terminal, shared by the reply simulator and the virtual
// board.
#include <filesystem>
#include <string>

#include "common/unique_handle.h"

namespace picboot {

struct PseudoTerminal {
  picupload::UniqueFd master;  // non-blocking
  std::string slavePath;       // what a host opens
};

// Raw from the start, so nothing is echoed or translated before the host configures the line;
// `link`, when given, is made to point at the slave first. Throws std::system_error.
PseudoTerminal OpenPseudoTerminal(const std::filesystem::path& link);

// A whole decimal number from 0 to 100000000 given on the command line; anything else ends the
// program with status 2, naming the text.
int NumberArgument(const char* text);

}  // namespace picboot
