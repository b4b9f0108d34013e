/*
 * Checks escapeForLog on pairs of input and expected output: plain and non-ASCII text, each kind
 * of control, the Unicode separators and an invalid byte.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

namespace quorvelle::base {
namespace {

TEST(EscapeForLog, KeepsOrdinaryTextAndEscapesEveryLineBreakAndControl) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"update: 2.4.1 available", "update: 2.4.1 available"},
      {"Grüße /Applications/Quorvelle.app", "Grüße /Applications/Quorvelle.app"},
      {"a\nb", "a\\nb"},
      {"a\r\nfake line", "a\\r\\nfake line"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 next", "c1 \\u0085 next"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  // The input goes into the failure message, so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvelle::base
