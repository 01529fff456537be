#pragma once
// picupload-cli --json: every notification of an upload as one JSON object per line, for
// scripts and production lines that read standard output.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/estimate.h"
#include "link/port_list.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// `text` as a JSON string, quotes included. Quote, backslash and control characters (C0, DEL,
// C1) are escaped; a byte that is not part of valid UTF-8 becomes the text \xNN, as the
// terminal shows it, so the line stays valid UTF-8.
std::string JsonString(std::string_view text);

// One event: {"event":"<name>", then the fields in the order they were added}. Every event and
// every other JSON text the program writes is built here, through one JSON library.
class JsonEvent {
 public:
  explicit JsonEvent(std::string_view name);
  JsonEvent(const JsonEvent& other);
  JsonEvent(JsonEvent&&) noexcept;
  JsonEvent& operator=(JsonEvent&&) noexcept;
  ~JsonEvent();
  JsonEvent& Text(std::string_view key, std::string_view value);
  // null when `value` is empty: a script tests it as false.
  JsonEvent& Null(std::string_view key);
  JsonEvent& TextOrNull(std::string_view key, std::string_view value);
  JsonEvent& Number(std::string_view key, long long value);
  JsonEvent& Seconds(std::string_view key, double seconds);  // three decimals
  JsonEvent& Flag(std::string_view key, bool value);
  // The object and its line end.
  std::string Line() const;

 private:
  struct Fields;
  std::unique_ptr<Fields> fields_;
};

// The stable names of the reasons the command line decides itself, before any upload: the rest
// are link::ReasonName's, of the upload's outcome.
namespace reason {
inline constexpr std::string_view kRejectedFile = "rejected-file";
inline constexpr std::string_view kNothingToSend = "nothing-to-send";
inline constexpr std::string_view kNotConfirmed = "not-confirmed";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kLogRefused = "log-refused";
inline constexpr std::string_view kLogIo = "log-io";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kNoPortChosen = "no-port-chosen";
}  // namespace reason

// The JSON reason of an upload's outcome: null for a success, else the failure kind's name.
std::string_view ReasonOf(const link::Outcome& outcome);

// --list-ports --json: a JSON array, one object a port with every field on a line of its own;
// null for what the system did not say.
std::string PortListJson(const std::vector<link::PortInfo>& ports, const link::DeviceMap& devices);

// {"program":"picupload-cli","version":"..."} and its line end.
std::string VersionJson(std::string_view version);

// Writes whole event lines to one stream from any thread, each flushed at once, so that a
// script sees every event when it happens and lines of several boards never mix.
class JsonEventWriter {
 public:
  explicit JsonEventWriter(std::FILE* out) : out_(out) {}
  void Write(const JsonEvent& event);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

// The port an upload polls, as the "port" event tells it before the first poll.
struct PolledPort {
  std::optional<int> number;  // the port number, when the board was named by one
  std::string device;
  std::string byIdName;  // empty when the port is not listed
  std::string product;
  std::string chosenBy;     // "option", "settings" or "only adapter"
  bool bluetooth = false;   // timed for a Bluetooth link
  std::string guide;        // what to do while the attempts count
  std::string guideByHand;  // the same when the reset line cannot be pulsed
};

// The upload's calls as events: attempt, detected, progress once per acknowledged frame, note;
// the caller writes the end. With a non-empty `device`, every event names it.
class JsonEventHost final : public link::UploadObserver {
 public:
  // `board`: the board's sequence number on a bench that flashes board after board, named by
  // every event; 0 for none.
  JsonEventHost(JsonEventWriter& writer, std::string device, int board = 0);

  void Attempt(int attempt, int limit) override;
  void Detected() override;
  void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                         int percent) override;
  void Note(const std::string& text) override;
  void Finished(const link::Outcome&) override {}

  // An event of this upload: named, and naming the device when there is one.
  JsonEvent Event(std::string_view name) const;
  // The last event: the outcome with its reason, `hint` (what to check, plain text; may be
  // empty), the exit status, the upload log and the seconds since the host was made.
  void WriteEnd(const link::Outcome& outcome, const std::string& hint, int exitStatus,
                const std::filesystem::path& log);
  void Write(const JsonEvent& event) { writer_.Write(event); }
  // The "port" event; its device is the host's own when the host names one.
  void WritePort(const PolledPort& port);

 private:
  JsonEventWriter& writer_;
  std::string device_;
  int board_;
  RemainingTime remaining_;  // from the chip's answer; the worker's thread only
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The one event of a run refused before any upload began: `message` exactly as the outcome
// text, without the program's name; `detail` plain text or empty.
JsonEvent RefusalEvent(std::string_view reason, const std::string& message,
                       const std::string& detail, int exitStatus);

}  // namespace picupload::cli
