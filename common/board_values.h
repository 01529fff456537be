#pragma once
// The values a board's options take, as the command line and picupload.ini spell them: the reset
// strategies, the frame sizes and the counts. One reader per value, so that both sources take
// the same values and refuse the others in the same words.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace picupload {

// The adapter's modem control lines a board may wire to the chip's reset.
enum class ResetLine { kNone, kDtr, kRts };

// How the chip is reset before the polls and while nothing answers: the line, and which way
// round it resets the chip.
struct ResetStrategy {
  // Long enough for a capacitor on MCLR to reset the chip, short against a poll's 100 ms.
  static constexpr std::chrono::milliseconds kPulse{50};

  ResetLine line = ResetLine::kNone;
  // The circuit resets the chip when the line is released rather than asserted.
  bool inverted = false;

  bool Pulses() const { return line != ResetLine::kNone; }
  // Puts the line at its resetting level for kPulse, then back: calls setLine(line, asserted)
  // twice and wait(kPulse) between; nothing for no line.
  template <typename SetLine, typename Wait>
  void Pulse(SetLine&& setLine, Wait&& wait) const {
    if (!Pulses()) return;
    setLine(line, !inverted);
    wait(kPulse);
    setLine(line, inverted);
  }
  // "the DTR line", "the RTS line, inverted", "no reset line".
  std::string Description() const;
};

// What pulsing the reset line once after a successful upload did, so that the new program starts
// as after a power cycle. Only the pulse is known: whether the line reaches the chip's MCLR, and
// the program started, only the board can show.
struct RunPulse {
  ResetStrategy strategy;
  // Why the line could not be pulsed (a port without modem lines); empty once it was.
  std::string failure = {};
  bool Pulsed() const { return failure.empty(); }
  // "pulsed the DTR line for 50 ms to reset the board and start the new program", or for a
  // line that did nothing, why and what to do instead: the words of every front end.
  std::string Text() const;
};

// Pulses the line of `strategy` once, as ResetStrategy::Pulse does. A line that cannot be pulsed
// (`setLine` throws Error) is returned, not thrown: the upload's success stands.
template <typename SetLine, typename Wait>
RunPulse PulseToRun(const ResetStrategy& strategy, SetLine&& setLine, Wait&& wait) {
  RunPulse pulse{.strategy = strategy};
  try {
    strategy.Pulse(setLine, wait);
  } catch (const Error& e) {
    pulse.failure = e.what();
  }
  return pulse;
}

// "dtr", "rts" or "none", as --reset and Reset= name the line.
std::string_view ResetLineName(ResetLine line);
// "DTR" or "RTS", as messages name the line; empty for none.
std::string_view ResetLineSignal(ResetLine line);

// How a source writes its values.
enum class ValueSpelling {
  // Decimal digits only, read whole, never more of them than the highest count has; names in
  // lower case.
  kCommandLine,
  // As every integer of the settings file: an optional sign, decimal, or hexadecimal after
  // "0x" or "$"; names in any case, as the file's keys.
  kSettingsFile,
};

// A count's bounds, and how a refusal says what it takes.
struct CountBounds {
  int low;
  int high;
  const char* takes;
};

inline constexpr CountBounds kResetEveryBounds{0, 100, "a number of polls from 0 to 100"};
inline constexpr int kDefaultResetEveryPolls = 25;
// The shortest frame worth merging, and the most words one frame of the bootloader takes.
inline constexpr CountBounds kFrameWordsBounds{8, 127, "a number of words from 8 to 127"};
// What a reset line's name may be, in a refusal's words.
inline constexpr char kResetLineTakes[] = "dtr, rts or none";

// The count `text` gives within `bounds`; nothing for any other text.
std::optional<int> ReadCount(std::string_view text, const CountBounds& bounds,
                             ValueSpelling spelling);
// The line `text` names; nothing for any other text.
std::optional<ResetLine> ReadResetLine(std::string_view text, ValueSpelling spelling);
// An integer as the settings file writes its integers (ValueSpelling::kSettingsFile);
// hexadecimal covers 32 bits, so $FFFFFFFF is -1.
std::optional<int> ReadSettingsInteger(std::string_view text);

// "<who> takes <takes>, not '<value>'": the one way a value is refused.
std::string ValueRefusedText(std::string_view who, std::string_view takes, std::string_view value);

}  // namespace picupload
