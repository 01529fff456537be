// The board's settings applied to a run's options: what the settings file checks, mapped to the
// link's options by the window.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/expect_throw.h"
#include "tests/support/temp_dir.h"
#include "window/board_options.h"

namespace picupload::window {
namespace {

using support::TempDir;

// The keys only the user writes under [COM]: each value reaches its upload option, or the
// settings file refuses it by name.
TEST(BoardOptions, UploadOptionsTheUserWrites) {
  struct Case {
    std::string keys;  // lines under [COM]
    link::ResetLine reset;
    bool inverted;
    int every;
    std::size_t frameWords;
  };
  const std::vector<Case> cases = {
      {"", link::ResetLine::kNone, false, 25, 0},
      {"Reset=\nFrameWords=\n", link::ResetLine::kNone, false, 25, 0},  // empty: not set
      {"Reset=DTR\n", link::ResetLine::kDtr, false, 25, 0},
      {"Reset=rts\nResetInvert=1\nResetEvery=0\n", link::ResetLine::kRts, true, 0, 0},
      {"Reset=dtr\nResetInvert=0\nResetEvery=100\n", link::ResetLine::kDtr, false, 100, 0},
      {"Reset=none\nFrameWords=8\n", link::ResetLine::kNone, false, 25, 8},
      // The reset turned off with its tuning left in the file.
      {"Reset=none\nResetInvert=1\nResetEvery=5\n", link::ResetLine::kNone, false, 25, 0},
      {"ResetEvery=5\n", link::ResetLine::kNone, false, 25, 0},
      {"FrameWords=$7F\n", link::ResetLine::kNone, false, 25, 127},
  };
  TempDir dir;
  const auto path = dir / "picupload.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    dir.Write("picupload.ini", "[COM]\nPort=3\n" + c.keys);
    const link::UploadOptions options =
        LoadUploadOptions(path, {.protectBootloader = false, .port = 9, .bluetooth = true});
    EXPECT_EQ(options.reset, c.reset);
    EXPECT_EQ(options.resetInverted, c.inverted);
    EXPECT_EQ(options.resetEveryPolls, c.every);
    EXPECT_EQ(options.mergedFrameWords, c.frameWords);
    // What the window set stays.
    EXPECT_FALSE(options.protectBootloader);
    EXPECT_EQ(options.port, 9);
    EXPECT_TRUE(options.bluetooth);
  }
  const std::string in = " in [COM] of " + path.string();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Reset=dtx\n", "Reset=" + in + " takes dtr, rts or none, not 'dtx'"},
      {"Reset=dtr\nResetInvert=yes\n", "ResetInvert=" + in + " takes 1 or 0, not 'yes'"},
      {"Reset=dtr\nResetEvery=101\n",
       "ResetEvery=" + in + " takes a number of polls from 0 to 100, not '101'"},
      {"Reset=dtr\nResetEvery=-1\n",
       "ResetEvery=" + in + " takes a number of polls from 0 to 100, not '-1'"},
      {"Reset=dtr\nResetInvert=2\n", "ResetInvert=" + in + " takes 1 or 0, not '2'"},
      {"FrameWords=7\n", "FrameWords=" + in + " takes a number of words from 8 to 127, not '7'"},
      {"FrameWords=128\n",
       "FrameWords=" + in + " takes a number of words from 8 to 127, not '128'"},
      {"FrameWords=16 words\n",
       "FrameWords=" + in + " takes a number of words from 8 to 127, not '16 words'"},
      {"Reset=dtr\nRunAfterUpload=yes\n", "RunAfterUpload=" + in + " takes 1 or 0, not 'yes'"},
      // Refused even without a line: a pulse asked for in words no reader takes is a typo.
      {"RunAfterUpload=2\n", "RunAfterUpload=" + in + " takes 1 or 0, not '2'"},
  };
  for (const auto& [keys, message] : refused) {
    dir.Write("picupload.ini", "[COM]\n" + keys);
    EXPECT_THROW_MSG(LoadUploadOptions(path, {}), Error, message) << keys;
  }
}

// RunAfterUpload= asks for the pulse that starts the new program, made the way the upload's own
// pulse is made; without a line to pulse it asks for nothing, and stays for the day one is wired.
TEST(BoardOptions, RunAfterUploadPulsesTheUploadsLineOnly) {
  struct Case {
    std::string keys;  // lines under [COM]
    ResetLine line;    // kNone: no pulse after the upload
    bool inverted;
  };
  const std::vector<Case> cases = {
      {"", ResetLine::kNone, false},
      {"Reset=dtr\n", ResetLine::kNone, false},
      {"Reset=dtr\nRunAfterUpload=1\n", ResetLine::kDtr, false},
      {"Reset=RTS\nResetInvert=1\nRunAfterUpload=1\n", ResetLine::kRts, true},
      {"Reset=dtr\nRunAfterUpload=0\n", ResetLine::kNone, false},
      {"RunAfterUpload=1\n", ResetLine::kNone, false},
      {"Reset=none\nRunAfterUpload=1\n", ResetLine::kNone, false},
      {"Reset=dtr\nRunAfterUpload=\n", ResetLine::kNone, false},  // empty: not set
  };
  TempDir dir;
  const auto path = dir / "picupload.ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    dir.Write("picupload.ini", "[COM]\n" + c.keys);
    const BoardRun run = LoadBoardRun(path, {.port = 4});
    EXPECT_EQ(run.runAfterUpload.line, c.line);
    EXPECT_EQ(run.runAfterUpload.inverted, c.inverted);
    EXPECT_EQ(run.upload.port, 4);
  }
}

}  // namespace
}  // namespace picupload::window
