#pragma once
// Runs the programming worker from a terminal or a script: the worker's notifications become
// lines on standard error, redrawn in place on a terminal.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/estimate.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// "[#####---------------]  25%  3/12 frames  1.4 s", `width` characters of bar.
std::string ProgressBarText(int percent, std::size_t frames, std::size_t totalFrames,
                            double seconds, int width = 30);

// What a progress bar shows: the share of the table and the frames acknowledged.
struct BarState {
  int percent = 0;
  std::size_t frames = 0;
  bool operator==(const BarState&) const = default;
};

// The bar that closes an upload, when it is not the last one drawn: the worker's last frame
// reports (L-1)/L of the table, often 99 %, so once the chip has taken every frame the bar says
// 100 % of every frame. A failure leaves the bar where the chip stopped: nothing.
std::optional<BarState> CompletedBar(const link::Outcome& outcome, std::size_t totalFrames);

// The worker's calls as lines on `out`; the outcome itself is the caller's to print.
class ConsoleHost final : public link::UploadObserver {
 public:
  enum class Style { kTerminal, kPlain, kQuiet };
  ConsoleHost(std::FILE* out, Style style, std::size_t totalFrames);

  // A line said once, before the first attempt: which port is polled and that the board is to
  // be reset or switched on now. Empty: none. `byHand` replaces it when the reset line turns
  // out not to be there, so that the line does not say it is pulsed under the note saying it
  // cannot be.
  void SetDetectionGuide(std::string text, std::string byHand = "") {
    guide_ = std::move(text);
    guideByHand_ = std::move(byHand);
  }

  void Attempt(int attempt, int limit) override;
  void Detected() override;
  void FrameAcknowledged(std::size_t frame, std::size_t frames, std::uint16_t address,
                         int percent) override;
  // A warning on its own line, unless quiet.
  void Note(const std::string& text) override;
  void ResetUnavailable() override;
  // Completes the bar of a success and closes the line being redrawn.
  void Finished(const link::Outcome& outcome) override;

 private:
  void Draw(const std::string& line, bool final);
  void DrawBar(int percent, std::size_t frames, bool final);
  double Elapsed() const;

  std::FILE* out_;
  Style style_;
  std::size_t totalFrames_;
  std::size_t frames_ = 0;
  int lastPlainDecile_ = -1;
  int barPercent_ = -1;  // what the last bar drawn showed
  std::size_t barFrames_ = 0;
  std::string guide_;
  std::string guideByHand_;
  bool attemptsShown_ = false;
  bool lineOpen_ = false;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Started when the first frame went out: the bootloader had answered.
  RemainingTime remaining_;
};

}  // namespace picupload::cli
