#pragma once
// A full program memory below the bootloader (8096 words, 0x0000 to 0x1F9F) as an Intel HEX
// file, in records of `wordsPerRecord` words, each word different from its neighbours.
#include <string>

namespace picupload::support {

std::string FullMemoryHex(int wordsPerRecord);

// Resident memory of this process, in kilobytes.
long ResidentKb();

}  // namespace picupload::support
