#pragma once
// Why the bootloader never answered, from what the line did during the polls: nothing came
// back (wiring, power, the wrong port, no reset), bytes came but not the answer (the chip's own
// program, another speed, another device), or what came back was what was sent (an echo).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/port_list.h"
#include "link/serial_port.h"

namespace picupload::link {

// What the line did while the bootloader was polled.
struct DetectionFacts {
  std::string device = {};  // the port polled, as opened
  int polls = 0;
  std::uint64_t bytesReceived = 0;
  std::vector<std::uint8_t> firstBytesReceived = {};  // up to kKeptDetectionBytes
  // Everything that came back was what had been sent, in order: a loop-back or an echo.
  bool echo = false;
  ResetLine reset = ResetLine::kNone;
  bool resetInverted = false;  // the pulses released the line rather than asserted it
};

inline constexpr std::size_t kKeptDetectionBytes = 32;

// Whether `received` is what a line that echoes would give back for `sent`: the first bytes
// sent, in order. Empty `received` is no echo.
bool LooksLikeEcho(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> received);

struct DetectionDiagnosis {
  std::string detail;  // what happened on the line, one sentence
  std::string hint;    // what to check, one or more sentences, plain text
};

// The lines under "Boot loader not ready ?!"; `otherPorts`, the serial ports present besides
// the one polled (an empty list names none).
DetectionDiagnosis DiagnoseDetection(const DetectionFacts& facts,
                                     std::span<const PortInfo> otherPorts);

// The same for the port opened as `device` (named in the facts when they name none), among the
// ports `present` now, which the diagnosis lists but for that one under any of its names.
DetectionDiagnosis DiagnoseDetectionOn(DetectionFacts facts, const std::string& device,
                                       std::vector<PortInfo> present);

// What the user is to do while the attempts count: "reset or switch on the board now", or,
// with a reset line, that it is being pulsed.
std::string WhatToDoWhilePolling(ResetLine reset);

}  // namespace picupload::link
