// Death-test helper: a fatal library error must print exactly one given
// line on standard error and end the process with exit status 1.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zorlo_test {

// A POSIX extended regular expression that matches `text` and nothing else.
inline std::string whole_text(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

}  // namespace zorlo_test

#define EXPECT_FATAL(statement, text) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(1), ::zorlo_test::whole_text(text))
