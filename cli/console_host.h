#pragma once
// Runs the programming worker from a terminal or a script: the worker's notifications become
// lines on standard error, redrawn in place on a terminal.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/estimate.h"
#include "cli/upload_host.h"
#include "link/programming_worker.h"

namespace picupload::cli {

// "[#####---------------]  25%  3/12 frames  1.4 s", `width` characters of bar.
std::string ProgressBarText(int percent, std::size_t frames, std::size_t totalFrames,
                            double seconds, int width = 30);

class ConsoleHost final : public UploadHost {
 public:
  enum class Style { kTerminal, kPlain, kQuiet };
  ConsoleHost(std::FILE* out, Style style, std::size_t totalFrames);

  // The CLI has no UI thread of its own: tasks run on the worker's thread, one at a time.
  void RunOnUiAndWait(const std::function<void()>& task) override;
  void PostStatus(const std::string& text) override;
  void PostProgress(int percent) override;
  void PostEnd() override;
  void ShowMessage(const std::string& text) override;
  void SetCaption(const std::string& text) override;
  // A warning on its own line, unless quiet.
  void PostNote(const std::string& text) override;

  bool WaitForEnd(std::chrono::milliseconds timeout) override;
  std::string Outcome() override;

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
  bool attemptsShown_ = false;
  bool lineOpen_ = false;
  std::string outcome_;
  bool ended_ = false;
  std::mutex uiMutex_;  // one UI task at a time
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Started when the first frame went out: the bootloader had answered.
  RemainingTime remaining_;
};

}  // namespace picupload::cli
