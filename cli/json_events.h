#pragma once
// picupload-cli --json: every notification of an upload as one JSON object per line, for
// scripts and production lines that read standard output.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/estimate.h"
#include "cli/upload_host.h"
#include "image/code_table.h"

namespace picupload::cli {

// `text` as a JSON string, quotes included. Quote, backslash and control characters (C0, DEL,
// C1) are escaped; a byte that is not part of valid UTF-8 becomes the text \xNN, as the
// terminal shows it, so the line stays valid UTF-8.
std::string JsonString(std::string_view text);

// One event: {"event":"<name>", then the fields in the order they were added}.
class JsonEvent {
 public:
  explicit JsonEvent(std::string_view name);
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
  void Key(std::string_view key);
  std::string body_;
};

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

// The word address of the first word of each frame an upload of the table sends, in order.
std::vector<std::uint16_t> FrameAddresses(const image::CodeTable& table, bool protectBootloader,
                                          std::size_t mergedFrameWords);

// How one upload ended, as its last event tells it.
struct UploadEnd {
  bool ok = false;
  std::string message;  // the outcome box's text, exactly
  std::string detail;   // where it failed and what that means for the chip; may be empty
  std::string hint;     // what to check about the port; may be empty
  int exitStatus = 0;
  std::filesystem::path log;
};

// The upload's notifications as events: attempt, detected (or status), progress once per
// acknowledged frame, note; the caller writes the end. With a non-empty `device`, every event
// names it.
class JsonEventHost final : public UploadHost {
 public:
  // `board`: the board's sequence number on a bench that flashes board after board, named by
  // every event; 0 for none.
  JsonEventHost(JsonEventWriter& writer, std::string device,
                std::vector<std::uint16_t> frameAddresses, int board = 0);

  void RunOnUiAndWait(const std::function<void()>& task) override;
  void PostStatus(const std::string& text) override;
  void PostProgress(int percent) override;
  void PostEnd() override { latch_.SetEnded(); }
  void ShowMessage(const std::string& text) override { latch_.SetOutcome(text); }
  void PostNote(const std::string& text) override;
  void SetCaption(const std::string& text) override;
  bool WaitForEnd(std::chrono::milliseconds timeout) override { return latch_.WaitForEnd(timeout); }
  std::string Outcome() override { return latch_.Outcome(); }

  // An event of this upload: named, and naming the device when there is one.
  JsonEvent Event(std::string_view name) const;
  // The last event: the outcome and the seconds since the host was made.
  void WriteEnd(const UploadEnd& end);
  void Write(const JsonEvent& event) { writer_.Write(event); }

 private:
  JsonEventWriter& writer_;
  std::string device_;
  std::vector<std::uint16_t> frameAddresses_;
  int board_;
  std::size_t framesDone_ = 0;  // the worker's thread only
  RemainingTime remaining_;     // from the chip's answer; the worker's thread only
  std::mutex uiMutex_;          // one UI task at a time
  OutcomeLatch latch_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace picupload::cli
