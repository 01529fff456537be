/*
 * Turns the worker's notifications into lines on a stream. On a terminal, one line is redrawn in
 * place with a carriage return and an erase-line code; plain output appends whole lines at a
 * thinned rate; quiet output prints nothing through Draw or Note. Each public notification takes
 * the mutex before it touches the shared state (lineOpen_, the last bar drawn, the guide), so Draw
 * and DrawBar expect the lock to be held already. Detected starts the clock that the terminal
 * bar's ETA reads, and Finished completes a successful bar and closes any open line.
 */
#include "cli/console_host.h"

#include <cstdio>

#include "cli/console_text.h"
#include "cli/estimate.h"

namespace picupload::cli {

namespace {

// Plain output shows the attempt count on the first attempt, on every multiple of this step and at
// the limit.
constexpr int kPlainAttemptStep = 10;

}  // namespace

std::string ProgressBarText(int percent, std::size_t frames, std::size_t totalFrames,
                            double seconds, int width) {
  // Percent is clamped to 0..100 so that filled stays within 0..width; e.g. percent 25 with width
  // 30 fills 25*30/100 = 7 cells (integer division) and leaves 23 dashes.
  const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  const int filled = clamped * width / 100;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(width - filled), '-') + "]";
  char tail[96];
  std::snprintf(tail, sizeof tail, " %3d%%  %zu/%zu frames  %.1f s", clamped, frames, totalFrames,
                seconds);
  return bar + tail;
}

ConsoleHost::ConsoleHost(std::FILE* out, Style style, std::size_t totalFrames)
    : out_(out), style_(style), totalFrames_(totalFrames) {}

double ConsoleHost::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ConsoleHost::Draw(const std::string& line, bool final) {
  if (style_ == Style::kQuiet) return;
  if (style_ == Style::kTerminal) {
    // \r returns to column 0 and ESC[K erases the rest of the old line, so a shorter line leaves
    // no stale characters; without final the cursor stays on the line, which lineOpen_ records for
    // the next write.
    std::fprintf(out_, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
    lineOpen_ = !final;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

std::optional<BarState> CompletedBar(const link::Outcome& outcome, std::size_t totalFrames) {
  if (!outcome.Succeeded()) return std::nullopt;
  return BarState{100, totalFrames};
}

void ConsoleHost::Attempt(int attempt, int limit) {
  const std::string text = link::AttemptsText(attempt, limit);
  std::lock_guard lock(mutex_);
  const bool first = !attemptsShown_;
  attemptsShown_ = true;
  // The guide is printed once, as a finished line, just before the first attempt line;
  // ResetUnavailable may already have swapped it for the by-hand wording.
  if (first && !guide_.empty()) Draw(EscapeControls(guide_), true);
  if (style_ == Style::kPlain) {
    // A log or a pipe gets a line every tenth poll, not a hundred lines: enough to see that the
    // polls go on and how far they are.
    if (first || attempt % kPlainAttemptStep == 0 || attempt == limit)
      Draw("Boot loader attempts : " + text, true);
    return;
  }
  // A terminal redraws the attempts line in place and leaves it open, so the next attempt or the
  // detected line replaces it.
  Draw("Boot loader attempts : " + text, false);
}

void ConsoleHost::Note(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (style_ == Style::kQuiet) return;
  // Below the line being redrawn, which goes on under the warning.
  if (lineOpen_) std::fprintf(out_, "\n");
  lineOpen_ = false;
  std::fprintf(out_, "picupload-cli: warning: %s\n", EscapeControls(text).c_str());
  std::fflush(out_);
}

void ConsoleHost::ResetUnavailable() {
  std::lock_guard lock(mutex_);
  // Swaps only when a by-hand wording was set; the guide is read only on the first attempt, so a
  // swap after that changes nothing on screen.
  if (!guideByHand_.empty()) guide_ = guideByHand_;
}

void ConsoleHost::Detected() {
  std::lock_guard lock(mutex_);
  // The ETA clock starts here, when the chip answers, so poll time before the answer does not
  // inflate the time per frame.
  remaining_.Start();
  Draw(link::kDetectedText, true);
  // Plain output announces the frame count once, since its bar lines come only once per tenth.
  if (style_ == Style::kPlain) Draw("Sending " + std::to_string(totalFrames_) + " frames", true);
}

void ConsoleHost::FrameAcknowledged(std::size_t frame, std::size_t, std::uint16_t, int percent) {
  std::lock_guard lock(mutex_);
  frames_ = frame;
  if (style_ == Style::kPlain) {
    // One line per tenth of the upload, not per frame.
    const int decile = percent / 10;
    if (decile != lastPlainDecile_) DrawBar(percent, frames_, true);
    lastPlainDecile_ = decile;
  } else {
    DrawBar(percent, frames_, false);
  }
}

void ConsoleHost::DrawBar(int percent, std::size_t frames, bool final) {
  std::string bar = ProgressBarText(percent, frames, totalFrames_, Elapsed());
  // Only the bar redrawn in place has room for a figure that changes with every frame.
  if (style_ == Style::kTerminal) {
    if (const auto left = remaining_.After(frames, totalFrames_)) bar += "  " + EtaText(*left);
  }
  Draw(bar, final);
  // Records what was last shown, so that Finished can tell whether the completing bar would only
  // repeat it.
  barPercent_ = percent;
  barFrames_ = frames;
}

void ConsoleHost::Finished(const link::Outcome& outcome) {
  std::lock_guard lock(mutex_);
  // The closing bar is drawn only on success, only if some bar was drawn (barFrames_ > 0), and
  // only when it differs from the last one; e.g. a last bar of {99, 12} is followed by {100, 12},
  // while a last bar of {100, 12} is left as it is.
  if (const std::optional<BarState> bar = CompletedBar(outcome, totalFrames_);
      bar && barFrames_ > 0 && *bar != BarState{barPercent_, barFrames_})
    DrawBar(bar->percent, bar->frames, true);
  // Closes a line left open by a redraw, so that the caller's outcome starts on a fresh line.
  if (lineOpen_) {
    std::fprintf(out_, "\n");
    lineOpen_ = false;
  }
}

}  // namespace picupload::cli
