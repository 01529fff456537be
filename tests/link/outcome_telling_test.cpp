#include "link/outcome_telling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/detection_doctor.h"

namespace picupload::link {
namespace {

Outcome NeverAnswered(std::string detail = "") {
  Outcome outcome;
  outcome.message = "Boot loader not ready ?!";
  outcome.failure = FailureKind::kNoAnswer;
  outcome.detail = std::move(detail);
  outcome.detection.polls = kMaxDetectionAttempts;
  return outcome;
}

#ifndef _WIN32
Outcome NotOpened() {
  Outcome outcome;
  outcome.message = "Unable to open COM PORT #/no/such/tty !!";
  outcome.failure = FailureKind::kPortNotOpened;
  outcome.osError = std::make_error_code(std::errc::no_such_file_or_directory);
  return outcome;
}
#endif

// The window and every command-line mode tell an outcome through this one function: the
// detection's diagnosis for a bootloader that never answered, the port doctor for a port that
// did not open, and nothing more for the rest.
TEST(OutcomeTelling, SaysWhatHappenedAndWhatToCheckForEachKindOfEnd) {
  const std::vector<PortInfo> none;
  const DetectionDiagnosis silent =
      DiagnoseDetectionOn(NeverAnswered().detection, "/dev/ttyS2", none);
  bool listed = false;
  const OutcomeTelling never =
      TellOutcome(NeverAnswered(), {.device = "/dev/ttyS2", .presentPorts = [&] {
                                      listed = true;
                                      return none;
                                    }});
  EXPECT_TRUE(listed);
  EXPECT_EQ(never.message, "Boot loader not ready ?!");
  EXPECT_EQ(never.detail, silent.detail);
  EXPECT_THAT(never.detail, testing::StartsWith("no byte at all came back on /dev/ttyS2"));
  EXPECT_EQ(never.detectionHint, silent.hint);
  EXPECT_EQ(never.portHint, "");
  EXPECT_EQ(never.PersonHint(), "hint: " + silent.hint);
  EXPECT_EQ(never.ScriptHint(), silent.hint);

  // The worker's own detail (a device lost while polling) is kept; a list that fails names no
  // other port.
  const OutcomeTelling kept = TellOutcome(
      NeverAnswered("the device disappeared"),
      {.device = "/dev/ttyS2",
       .presentPorts = []() -> std::vector<PortInfo> { throw std::runtime_error("no udev"); }});
  EXPECT_EQ(kept.detail, "the device disappeared");

#ifndef _WIN32
  // A port that did not open: the port doctor's lines, and where numbers are mapped only when
  // the front end names the file.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  bool listedForPort = false;
  const TellingFacts port{.device = "/no/such/tty", .portError = missing, .presentPorts = [&] {
                            listedForPort = true;
                            return none;
                          }};
  const OutcomeTelling bare = TellOutcome(NotOpened(), port);
  EXPECT_FALSE(listedForPort);
  EXPECT_EQ(bare.detail, "");
  EXPECT_EQ(bare.detectionHint, "");
  EXPECT_THAT(bare.portHint, testing::StartsWith("hint: "));
  EXPECT_EQ(bare.PersonHint(), bare.portHint);
  EXPECT_EQ(bare.ScriptHint(), bare.portHint);
  TellingFacts mapped = port;
  mapped.mappedIn = "/home/me/picupload.ini";
  EXPECT_EQ(TellOutcome(NotOpened(), mapped).portHint,
            bare.portHint +
                "\n  port numbers are mapped in /home/me/picupload.ini; picupload-cli "
                "--list-ports lists the ports present, --device PATH opens one by its name");
#endif

  // A success or a frame error has nothing to add.
  Outcome frame;
  frame.message = "Code Frame error at 0x0010 !!";
  frame.detail = "the chip did not answer this frame; the chip is partly programmed; upload again";
  frame.detected = true;
  const OutcomeTelling framed = TellOutcome(frame, {.device = "/dev/ttyS2"});
  EXPECT_EQ(framed.detail, frame.detail);
  EXPECT_EQ(framed.PersonHint(), "");
}

}  // namespace
}  // namespace picupload::link
