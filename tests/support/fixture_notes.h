#pragma once
// What picupload-cli says of the fixtures' words beyond program memory, which it does not write.
#include <string>
#include <vector>

#include "image/unwritten_words.h"

namespace picupload::support {

// blink.asm: its __CONFIG word and six DE bytes.
inline const std::string kBlinkNoteText =
    "This file also holds the configuration word 0x2007 = 0x3F32 and 6 bytes of EEPROM data "
    "(0x2100 and up), which this upload does not write: the bootloader writes program memory "
    "only (0x0000 to 0x1FFF), so the chip keeps what it has there. Set them with a programmer "
    "if they must change.";
inline const std::string kBlinkNote = "picupload-cli: note: " + kBlinkNoteText + "\n";

// A file with every kind of word above program memory: its short note is the longest.
inline const std::vector<image::WordBeyondProgramMemory> kEveryKindBeyond = {
    {0x2007, 0x3F72}, {0x2000, 1}, {0x2100, 0x41}, {0x2008, 0}};

}  // namespace picupload::support
