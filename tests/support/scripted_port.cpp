#include "tests/support/scripted_port.h"

namespace picupload::support {

ScriptedPort::ScriptedPort(ScriptedChip chip, VirtualClock& clock, bool bluetooth)
    : chip_(std::move(chip)), clock_(clock), timeouts_(link::TimeoutsFor(bluetooth)) {}

void ScriptedPort::Write(std::span<const std::uint8_t> bytes) {
  ++writes;
  if (writes == 1) {
    opening.assign(bytes.begin(), bytes.end());
    return;
  }
  if (!detected_) {
    if (bytes.size() == 1 && bytes[0] == 0xC1) {
      ++polls;
      if (chip_.answerOn > 0 && polls == chip_.answerOn) {
        detected_ = true;
        pending_.insert(pending_.end(), chip_.pollReply.begin(), chip_.pollReply.end());
      }
    }
    return;
  }
  frames.emplace_back(bytes.begin(), bytes.end());
  readsSinceFrame_ = 0;
}

std::size_t ScriptedPort::Read(std::span<std::uint8_t> buffer) {
  if (!frames.empty()) {
    const std::string more = chip_.ack(static_cast<int>(frames.size()), ++readsSinceFrame_);
    pending_.insert(pending_.end(), more.begin(), more.end());
  }
  std::size_t got = 0;
  while (got < buffer.size() && !pending_.empty()) {
    buffer[got++] = pending_.front();
    pending_.pop_front();
  }
  if (got < buffer.size()) clock_.now += timeouts_.readConstant;
  return got;
}

}  // namespace picupload::support
