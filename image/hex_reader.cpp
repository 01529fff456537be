#include "image/hex_reader.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/checksum.h"
#include "common/error.h"
#include "common/kept_texts.h"
#include "image/file_access.h"
#include "image/hex_text.h"

namespace picupload::image {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The character as UTF-8; bytes above 0x7F are taken as Latin-1 so the message stays valid text,
// and control characters are written #<code> so that none (NUL above all) cuts the message short.
std::string CharText(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  if (byte < 0x20 || byte == 0x7F) return "#" + std::to_string(byte);
  if (byte < 0x80) return std::string(1, ch);
  std::string text;
  text += static_cast<char>(0xC0 | (byte >> 6));
  text += static_cast<char>(0x80 | (byte & 0x3F));
  return text;
}

// A line the reader refuses with "is not an HEX file at line : N", and what it knows of why: the
// causes that are legal text elsewhere but not here, so that the user hears what to change.
class LineRefusal {
 public:
  LineRefusal(const std::string& pathText, std::size_t lineNumber)
      : message_(pathText + " is not an HEX file at line : " + std::to_string(lineNumber)) {}

  // The file starts with a UTF-8 byte-order mark, which editors add when saving as UTF-8.
  bool byteOrderMark = false;
  // A CR alone, dropped, came right before a ":": the file's lines end in CR alone and its
  // records ran together into this line.
  bool recordsRanTogether = false;

  [[noreturn]] void Refuse() const {
    if (byteOrderMark)
      throw HexFileRefused(message_,
                           "The file begins with a UTF-8 byte-order mark (the bytes EF BB BF), "
                           "which is not part of Intel HEX: save it without the mark (as ASCII, "
                           "or as UTF-8 without BOM).");
    if (recordsRanTogether)
      throw HexFileRefused(message_,
                           "Its lines end in CR alone, which does not end a line of an HEX file, "
                           "so its records run together: save it with LF or CR LF line ends.");
    throw Error(message_);
  }

  // A data record that starts at an odd byte address, between the two bytes of a word.
  [[noreturn]] void RefuseSplitWord(std::uint32_t byteAddress, unsigned oddBytesBefore) const {
    const std::string where = "byte address 0x" + Hex4(byteAddress) +
                              ", in the middle of program word 0x" + Hex4(byteAddress >> 1);
    const std::string cause = oddBytesBefore != 0
                                  ? "The record before it holds an odd number of bytes (" +
                                        std::to_string(oddBytesBefore) +
                                        ") and this one goes on at " + where
                                  : "This record starts at " + where;
    throw HexFileRefused(
        message_, cause +
                      ": each 14-bit word is two bytes, low byte first at an even address, and "
                      "must be whole in one record. Write whole words, for example with srec_cat "
                      "FILE.hex -Intel -o WHOLE.hex -Intel -Output_Block_Size 16.");
  }

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Consumes one record's fields from the left, keeping the bytes read for the checksum.
class RecordCursor {
 public:
  RecordCursor(std::string_view rest, const LineRefusal& refusal)
      : rest_(rest), refusal_(refusal) {}

  std::uint8_t Byte() {
    if (rest_.size() < 2) refusal_.Refuse();
    const auto value = static_cast<std::uint8_t>(HexByte(rest_));
    rest_.remove_prefix(2);
    read_.push_back(value);
    return value;
  }

  unsigned Word() {
    const unsigned high = Byte();
    return high * 256u + Byte();
  }

  // Reads the checksum byte and checks that nothing but blanks follows it.
  void Finish(const std::string& checksumError) {
    const std::uint8_t expected = ZeroSumChecksum(read_);
    if (Byte() != expected) throw Error(checksumError);
    for (char ch : rest_)
      if (ch != ' ' && ch != '\t') refusal_.Refuse();
  }

 private:
  std::string_view rest_;
  const LineRefusal& refusal_;
  std::vector<std::uint8_t> read_;  // every byte read so far, for the checksum
};

}  // namespace

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  throw ConvertError("''$" + CharText(ch) + "'' is not a valid integer value");
}

int HexByte(std::string_view text) {
  // A missing digit reads as an empty one, which no integer is.
  if (text.empty()) throw ConvertError("''$'' is not a valid integer value");
  const int high = HexDigitValue(text[0]);
  if (text.size() < 2) throw ConvertError("''$'' is not a valid integer value");
  return 16 * high + HexDigitValue(text[1]);
}

int HexWord(std::string_view text) {
  const int high = HexByte(text);  // fails first when the text is short
  return high * 256 + HexByte(text.substr(2));
}

HexImage ParseHexImage(std::string_view bytes, const std::string& pathText,
                       bool protectBootloader) {
  HexImage image;
  CodeTable& table = image.code;
  std::size_t lineNumber = 0;
  std::uint32_t upperAddress = 0;  // from type 04 records: bits 16..31 of the byte address
  bool endRecord = false;
  std::size_t pos = 0;
  std::string line;

  // The data record before, when its byte count was odd: where it ended, and its count.
  std::uint32_t oddRecordEnd = 0;
  unsigned oddRecordBytes = 0;

  while (pos < bytes.size() && !endRecord) {
    if (bytes[pos] == kCtrlZ) break;
    const bool firstLine = lineNumber == 0;
    // A line ends at LF or CR LF; a CR on its own is dropped.
    bool crBeforeColon = false;
    line.clear();
    while (pos < bytes.size()) {
      const char ch = bytes[pos++];
      if (ch == '\n') break;
      if (ch == '\r') {
        if (pos < bytes.size() && bytes[pos] == '\n') {
          ++pos;
          break;
        }
        if (pos < bytes.size() && bytes[pos] == ':') crBeforeColon = true;
        continue;
      }
      line += ch;
    }
    ++lineNumber;

    LineRefusal refusal(pathText, lineNumber);
    refusal.byteOrderMark = firstLine && line.starts_with(kUtf8ByteOrderMark);
    refusal.recordsRanTogether = crBeforeColon;
    if (line.empty() || line[0] != ':') refusal.Refuse();
    const std::string checksumError =
        pathText + " is not an HEX file (checksum issue) at line : " + std::to_string(lineNumber);

    RecordCursor record(std::string_view(line).substr(1), refusal);
    const std::uint8_t count = record.Byte();
    const unsigned address = record.Word();
    const std::uint8_t type = record.Byte();

    switch (type) {
      case 0x01:
        for (unsigned i = 0; i < count; ++i) record.Byte();
        record.Finish(checksumError);
        endRecord = true;
        break;
      case 0x04: {
        if (count != 2) refusal.Refuse();
        const unsigned upper = record.Word();
        record.Finish(checksumError);
        upperAddress = static_cast<std::uint32_t>(upper) << 16;
        break;
      }
      case 0x00: {
        const std::uint32_t byteAddress = upperAddress | address;
        // Words sit at even byte addresses; a record that starts between the two bytes of a
        // word would put every byte into the wrong half of its word.
        if (count > 0 && (address & 1u) != 0)
          refusal.RefuseSplitWord(byteAddress, oddRecordEnd == byteAddress ? oddRecordBytes : 0);
        const unsigned words = count / 2u;
        const std::uint32_t firstWord = byteAddress >> 1;
        for (unsigned k = 0; k < words; ++k) {
          ProgramWord entry;
          entry.low = record.Byte();
          entry.high = record.Byte();
          if (entry.high > 0x3F) throw Error(pathText + " is not an HEX file (Code issue) !");
          const std::uint32_t wordAddress = firstWord + k;
          // Words above program memory (configuration word, EEPROM data) are not uploaded.
          if (wordAddress > kProgramMemoryEnd) {
            image.beyondProgramMemory.push_back({wordAddress, WordValue(entry)});
            continue;
          }
          entry.address = static_cast<std::uint16_t>(wordAddress);
          entry.startsRecord = (k == 0);
          entry.recordWords = (k == 0) ? static_cast<std::int32_t>(words) : 0;
          table.push_back(entry);
        }
        if (count % 2u != 0) record.Byte();  // an odd last byte counts for the checksum only
        record.Finish(checksumError);
        oddRecordBytes = count % 2u != 0 ? count : 0;
        oddRecordEnd = byteAddress + count;
        break;
      }
      default:
        throw Error(pathText + " is not an INHX32 or INHX8  HEX file (IREC issue) !");
    }
  }

  if (!endRecord) throw Error(pathText + " is not an HEX file (no end of file record) !");

  if (protectBootloader) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (it->address >= kBootloaderStart && WordValue(*it) < kErasedWord) {
        throw BootloaderCodeRefused(kept::kBootloaderCodeText + Hex4(it->address) + " code=0x" +
                                        Hex4(WordValue(*it)) + kept::kBootloaderCodeTextEnd,
                                    it->address);
      }
    }
  }
  return image;
}

CodeTable ParseHexText(std::string_view bytes, const std::string& pathText,
                       bool protectBootloader) {
  return ParseHexImage(bytes, pathText, protectBootloader).code;
}

HexImage ReadHexImage(const std::filesystem::path& path, bool protectBootloader) {
  return ParseHexImage(ReadFileBytes(path), PathText(path), protectBootloader);
}

CodeTable ReadHexFile(const std::filesystem::path& path, bool protectBootloader) {
  return ReadHexImage(path, protectBootloader).code;
}

}  // namespace picupload::image
