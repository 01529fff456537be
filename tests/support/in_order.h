#pragma once
// Checks that texts appear in a program's output in the order given, each after the last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace picupload::support {

inline void ExpectInOrder(const std::string& printed, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = printed.find(text, at);
    ASSERT_NE(found, std::string::npos) << "\"" << text << "\" missing or out of order in\n"
                                        << printed;
    at = found + text.size();
  }
}

}  // namespace picupload::support
