/*
 * Builds exceptions from a code and a text and expects the full message to be that text plus the
 * code in parentheses, even for empty text, while both parts stay readable unchanged.
 */
#include "core/qov_pos_exception.h"

#include <gtest/gtest.h>

namespace {

TEST(PosConnectorException, FullMessageAppendsTheCode) {
  struct Case {
    int code;
    std::string message, full;
  } cases[] = {
      {8, "Invalid hash.", "Invalid hash. (Error Code: 8)"},
      {4, "", " (Error Code: 4)"},
      {-10001, "x", "x (Error Code: -10001)"},
      {0, "a\nb", "a\nb (Error Code: 0)"},
  };
  for (const auto& c : cases) {
    qov::PosConnectorException e(c.code, c.message);
    EXPECT_EQ(e.get_full_message(), c.full);
    EXPECT_EQ(e.get_message(), c.message);
    EXPECT_EQ(e.get_error_code(), c.code);
  }
}

}  // namespace
