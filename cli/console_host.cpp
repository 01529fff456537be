#include "cli/console_host.h"

#include <cstdio>

#include "cli/console_text.h"
#include "cli/estimate.h"

namespace picupload::cli {

std::string ProgressBarText(int percent, std::size_t frames, std::size_t totalFrames,
                            double seconds, int width) {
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
    std::fprintf(out_, "\r\033[K%s%s", line.c_str(), final ? "\n" : "");
    lineOpen_ = !final;
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

void ConsoleHost::RunOnUiAndWait(const std::function<void()>& task) {
  std::lock_guard lock(uiMutex_);
  task();
}

void ConsoleHost::SetCaption(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (style_ == Style::kPlain) {
    if (!attemptsShown_) Draw("Waiting for the bootloader...", true);
    attemptsShown_ = true;
    return;
  }
  Draw("Boot loader attempts : " + text, false);
}

void ConsoleHost::PostNote(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (style_ == Style::kQuiet) return;
  // Below the line being redrawn, which goes on under the warning.
  if (lineOpen_) std::fprintf(out_, "\n");
  lineOpen_ = false;
  std::fprintf(out_, "picupload-cli: warning: %s\n", EscapeControls(text).c_str());
  std::fflush(out_);
}

void ConsoleHost::PostStatus(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (text == link::kDetectedText) remaining_.Start();
  Draw(text, true);
  if (style_ == Style::kPlain) Draw("Sending " + std::to_string(totalFrames_) + " frames", true);
}

void ConsoleHost::PostProgress(int percent) {
  std::lock_guard lock(mutex_);
  ++frames_;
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
  barPercent_ = percent;
  barFrames_ = frames;
}

void ConsoleHost::ShowMessage(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The worker's last frame reports (L-1)/L of the table, often 99 %: once the chip has taken
  // every frame, the last bar drawn says so.
  if (text == link::kSuccessText && barFrames_ > 0 &&
      (barPercent_ != 100 || barFrames_ != totalFrames_))
    DrawBar(100, totalFrames_, true);
  if (lineOpen_) {
    std::fprintf(out_, "\n");
    lineOpen_ = false;
  }
  outcome_ = text;
}

void ConsoleHost::PostEnd() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  endedChanged_.notify_all();
}

bool ConsoleHost::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return endedChanged_.wait_for(lock, timeout, [this] { return ended_; });
}

std::string ConsoleHost::Outcome() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

}  // namespace picupload::cli
