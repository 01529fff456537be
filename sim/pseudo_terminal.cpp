/*
 * Creates a pseudo-terminal whose slave starts in raw mode and whose master is non-blocking,
 * optionally publishing the slave under a symlink, and parses whole-number command-line arguments,
 * ending the program on anything else.
 */
#include "sim/pseudo_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace picboot {

PseudoTerminal OpenPseudoTerminal(const std::filesystem::path& link) {
  // O_NOCTTY keeps the master from becoming the process's controlling terminal, and grantpt and
  // unlockpt must both succeed before the slave can be opened.
  picupload::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a pseudo-terminal");
  const char* found = ::ptsname(master.Get());
  if (found == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot name the pseudo-terminal");
  PseudoTerminal terminal{std::move(master), found};
  {
    // The slave is held open only inside this block: the raw settings stay with the terminal after
    // it closes, and if it cannot be opened or read the line keeps its default settings.
    picupload::UniqueFd slave(::open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (slave.Valid() && ::tcgetattr(slave.Get(), &settings) == 0) {
      ::cfmakeraw(&settings);
      ::tcsetattr(slave.Get(), TCSANOW, &settings);
    }
  }
  ::fcntl(terminal.master.Get(), F_SETFL, ::fcntl(terminal.master.Get(), F_GETFL) | O_NONBLOCK);
  // The link first: a terminal that hosts cannot find under the link is not taken into service.
  if (!link.empty()) {
    std::error_code ignored;
    // Anything already at the link path is removed first, because create_symlink fails on an
    // existing path.
    std::filesystem::remove(link, ignored);
    std::filesystem::create_symlink(terminal.slavePath, link);
  }
  return terminal;
}

int NumberArgument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "12x" fails because end stops at 'x', an empty string fails because end == text, and an
  // overflowing value fails as too large.
  if (end == text || *end != '\0' || value < 0 || value > 100000000) {
    std::cerr << "picboot-sim: not a number: " << text << "\n";
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace picboot
