#pragma once
// A program started with standard input, output or error closed would hand those numbers to the
// next files it opens: the serial port would then receive every message meant for the terminal,
// and the chip would take that text for frames. Filling them with the null device first keeps
// each descriptor for what it is.
namespace picupload {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed. Does nothing on
// Windows, whose handles are not numbered this way.
void KeepStandardStreamsOpen() noexcept;

}  // namespace picupload
