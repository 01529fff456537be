/*
 * Merges what the settings file says of the board into one run's upload options: a value that is
 * present replaces the option, and an absent one leaves it. WithBoardSettings does the merge.
 * WithBoardRun takes the merged reset line and inversion for the pulse after a successful upload.
 * The Load variants read the file first and pass its values on.
 */
#include "window/board_options.h"

#include "link/upload_frames.h"

namespace picupload::window {

namespace {
// The settings file checks FrameWords= against its own bounds, which must be the link's.
static_assert(settings::kFewestFrameWords == link::kMinMergedFrameWords);
static_assert(settings::kMostFrameWords == link::kMaxFrameWords);

// kNone, and any value the switch does not list, leaves it and reaches the kNone return.
link::ResetLine LineFor(settings::ResetWiring wiring) {
  switch (wiring) {
    case settings::ResetWiring::kDtr:
      return link::ResetLine::kDtr;
    case settings::ResetWiring::kRts:
      return link::ResetLine::kRts;
    case settings::ResetWiring::kNone:
      break;
  }
  return link::ResetLine::kNone;
}
}  // namespace

link::UploadOptions WithBoardSettings(link::UploadOptions options,
                                      const settings::BoardSettings& board) {
  if (board.reset) options.reset = LineFor(*board.reset);
  // Tested after Reset= is applied, so the tuning keys count only when the merged options pulse a
  // line.
  if (options.reset != link::ResetLine::kNone) {
    if (board.resetInverted) options.resetInverted = *board.resetInverted;
    if (board.resetEveryPolls) options.resetEveryPolls = *board.resetEveryPolls;
  }
  if (board.frameWords) options.mergedFrameWords = static_cast<std::size_t>(*board.frameWords);
  return options;
}

link::UploadOptions LoadUploadOptions(const std::filesystem::path& path,
                                      link::UploadOptions options) {
  return WithBoardSettings(std::move(options), settings::LoadBoardSettings(path));
}

BoardRun WithBoardRun(link::UploadOptions options, const settings::BoardSettings& board) {
  BoardRun run{.upload = WithBoardSettings(std::move(options), board), .runAfterUpload = {}};
  if (board.runAfterUpload.value_or(false))
    run.runAfterUpload = {run.upload.reset, run.upload.resetInverted};
  return run;
}

BoardRun LoadBoardRun(const std::filesystem::path& path, link::UploadOptions options) {
  return WithBoardRun(std::move(options), settings::LoadBoardSettings(path));
}

}  // namespace picupload::window
