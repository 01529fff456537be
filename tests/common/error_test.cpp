/*
 * Checks the messages IoError gives: IoNumberOf turns a system error code into the number the
 * texts are keyed by, and generic POSIX codes with no counterpart there keep their system wording.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace picupload {
namespace {

// Builds the error from both the mapped number and the original code and returns its message.
std::string TextOf(std::error_code code) {
  return IoError(IoNumberOf(code), code).what();
}

#ifndef _WIN32
TEST(IoErrors, EachSystemErrorReadsAsWhatHappened) {
  struct Case {
    int error;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "The specified file was not found"},
      {ENOTDIR, "The specified path is invalid"},
      {EMFILE, "Too many open files"},
      {EACCES, "File access denied"},
      {EISDIR, "File access denied"},
      {EWOULDBLOCK, "I/O error 32"},
      {ETXTBSY, "I/O error 32"},
      {ENOSPC, "Disk full"},
      {EFBIG, "Disk full"},
      // Numbers that mean something else in the numbering the texts follow: EIO is 5, which
      // would read "File access denied", EINTR 4 "Too many open files".
      {EIO, "I/O error: Input/output error"},
      {EINTR, "I/O error: Interrupted system call"},
      {ENXIO, "I/O error: No such device or address"},
  };
  for (const Case& c : cases) {
    // Several codes share a text, so the trace shows which expected text a failure belongs to.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextOf({c.error, std::generic_category()}), c.text);
  }
}
#endif

TEST(IoErrors, SystemCodesAreTheNumbersTheTextsFollow) {
  // system_category codes are taken as the number itself: 2 has a text of its own, while 32 and
  // 112 fall back to "I/O error" and their number.
  EXPECT_EQ(TextOf({2, std::system_category()}), "The specified file was not found");
  EXPECT_EQ(TextOf({32, std::system_category()}), "I/O error 32");
  EXPECT_EQ(TextOf({112, std::system_category()}), "I/O error 112");
  EXPECT_EQ(IoError(kIoDiskFull).what(), std::string("Disk full"));
}

}  // namespace
}  // namespace picupload
