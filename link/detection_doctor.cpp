/*
 * Turns the facts gathered while polling the bootloader into a diagnosis. DiagnoseDetection picks
 * one of three cases in a fixed order (echo, silence, bytes without the answer) and fills a
 * one-sentence detail and a hint. For the last two cases the hint gets reset-line advice and the
 * other ports present. DiagnoseDetectionOn names the device and drops the polled port from the
 * list before calling it; LooksLikeEcho is the test for an echo, and WhatToDoWhilePolling gives
 * the prompt shown during the attempts.
 */
#include "link/detection_doctor.h"

#include <algorithm>

#include "common/escape.h"

namespace picupload::link {

// received must be a prefix of sent: with "ABC" sent, "AB" is an echo but "ABD" and "ABCD" are
// not. The size check keeps std::equal from reading past the end of sent.
bool LooksLikeEcho(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> received) {
  if (received.empty() || received.size() > sent.size()) return false;
  return std::equal(received.begin(), received.end(), sent.begin());
}

namespace {

// Each text starts with a space because it is appended straight after a sentence of the hint.
std::string ResetAdvice(ResetLine reset, bool inverted) {
  if (reset == ResetLine::kNone)
    return " If the adapter's DTR or RTS line is wired to the chip's reset, --reset dtr (or rts) "
           "pulses it during the attempts.";
  // With DTR pulsed and not inverted, this advises "--reset rts" or "--reset-invert"; with
  // inversion it advises leaving out --reset-invert.
  const bool dtr = reset == ResetLine::kDtr;
  // Through the usual capacitor either edge of the pulse resets the chip, so the line is the
  // likelier fault than the polarity; the polarity advice is the opposite of what was used.
  return " The " + std::string(dtr ? "DTR" : "RTS") +
         " line was pulsed during the attempts: if the board still did not reset, try the other "
         "line (--reset " +
         (dtr ? "rts" : "dtr") + ")" +
         (inverted ? " or leave out --reset-invert" : " or --reset-invert") +
         ", or reset it by hand.";
}

// Each port's text passes through EscapeControls, as the device name does; an empty list adds
// nothing to the hint.
std::string OtherPortsText(std::span<const PortInfo> otherPorts) {
  if (otherPorts.empty()) return "";
  std::string text = " Other serial ports present:";
  for (std::size_t i = 0; i < otherPorts.size(); ++i)
    text += std::string(i == 0 ? " " : "; ") + EscapeControls(PortChoiceText(otherPorts[i]));
  return text + ".";
}

std::string BytesText(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

DetectionDiagnosis DiagnoseDetection(const DetectionFacts& facts,
                                     std::span<const PortInfo> otherPorts) {
  const std::string device = EscapeControls(facts.device);
  const std::string polls = std::to_string(facts.polls) + (facts.polls == 1 ? " poll" : " polls");
  DetectionDiagnosis diagnosis;
  // The echo case is tested before the byte count, since an echo also brings bytes back; its hint
  // carries no reset or port advice.
  if (facts.echo) {
    diagnosis.detail = "what came back on " + device + " during the " + polls +
                       " was what had been sent: the line echoes what is sent";
    diagnosis.hint =
        "A loop-back plug, an adapter with local echo, or TX and RX joined give this: connect "
        "the adapter's TX to the board's RX and its RX to the board's TX, and turn any echo off.";
    return diagnosis;
  }
  if (facts.bytesReceived == 0) {
    diagnosis.detail = "no byte at all came back on " + device + " during the " + polls;
    diagnosis.hint =
        "Check the wiring (the adapter's TX to the chip's RX, RX to TX, and ground), that the "
        "board is powered, that " +
        device +
        " is the board's port, and reset or switch on the board while the attempts count." +
        ResetAdvice(facts.reset, facts.resetInverted) + OtherPortsText(otherPorts);
    return diagnosis;
  }
  // The kept bytes become characters as they are, and are escaped only when quoted.
  const std::string first(facts.firstBytesReceived.begin(), facts.firstBytesReceived.end());
  diagnosis.detail = BytesText(facts.bytesReceived) + " came back on " + device + " during the " +
                     polls + ", but never the bootloader's answer";
  // Facts that kept only the count have no bytes to quote.
  if (!first.empty()) diagnosis.detail += "; the first: \"" + EscapeControls(first) + "\"";
  diagnosis.hint =
      "The chip's own program is probably running instead of the bootloader: reset or switch on "
      "the board while the attempts count, so that the bootloader starts. Text that reads as "
      "garbage means another speed than 115200 baud; otherwise another device may be on this "
      "port." +
      ResetAdvice(facts.reset, facts.resetInverted) + OtherPortsText(otherPorts);
  return diagnosis;
}

DetectionDiagnosis DiagnoseDetectionOn(DetectionFacts facts, const std::string& device,
                                       std::vector<PortInfo> present) {
  // Facts that already name a device keep it; only an empty name takes the one opened.
  if (facts.device.empty()) facts.device = device;
  // Drops every entry that LeadsToPort ties to device, so the polled port is not offered as
  // another port under a second name.
  std::erase_if(present, [&](const PortInfo& port) { return LeadsToPort(device, port); });
  return DiagnoseDetection(facts, present);
}

std::string WhatToDoWhilePolling(ResetLine reset) {
  // Without a reset line, only the user can reset the board, so the prompt asks for it at once.
  if (reset == ResetLine::kNone) return "reset or switch on the board now";
  return std::string("pulsing the ") + (reset == ResetLine::kDtr ? "DTR" : "RTS") +
         " line to reset the board; if it does not answer, reset or switch it on by hand";
}

}  // namespace picupload::link
