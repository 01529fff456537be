#pragma once
// picboot-sim --board: gpsim's PIC16F876A running our bootloader behind a pseudo-terminal.
namespace picboot::board {

// The whole program for `picboot-sim --board ...`; returns the exit status.
int Main(int argc, char** argv);

}  // namespace picboot::board
