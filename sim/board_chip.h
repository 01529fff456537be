#pragma once
// A PIC16F876A of gpsim's with what its model lacks for a self-writing bootloader, and the wires
// that join its USART pins to a byte stream. Only board_chip.cpp sees gpsim's headers.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace picboot::board {

inline constexpr double kCrystalHz = 20e6;
inline constexpr double kInstructionHz = kCrystalHz / 4;
inline constexpr int kBaud = 115200;
inline constexpr unsigned kProgramWords = 0x2000;

// gpsim's processor, with our flash model and two serial wires; one per process.
class Chip {
 public:
  // `toHost` gets every byte the chip's USART sends on RC6/TX.
  explicit Chip(std::function<void(std::uint8_t)> toHost);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Intel HEX text (INHX32 or INHX8M) into program memory and the configuration word.
  void Program(const std::string& hexText);
  std::uint16_t Word(unsigned address) const;
  void Reset();

  // Bytes for RC7/RX, sent one after another at kBaud in simulated time.
  void SendToChip(const std::vector<std::uint8_t>& bytes);
  // Bytes given to SendToChip that have not started on RC7/RX yet, and their discard.
  std::size_t WaitingToChip() const;
  void DiscardWaitingToChip();

  // Runs until `tick` returns false; `tick` is called every `tickCycles` instruction cycles
  // with the instruction cycles run so far.
  void Run(std::uint64_t tickCycles, const std::function<bool(std::uint64_t)>& tick);

  // 4-word program memory blocks the chip has written to itself, for the report.
  std::uint64_t BlocksWritten() const;

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

// Whole program memory as INHX32 text, 8 words a record.
std::string ProgramMemoryHex(const std::function<std::uint16_t(unsigned)>& word);

}  // namespace picboot::board
