#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvelle::base {
namespace {

TEST(Text, CompareUtf16Table) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"a", "a", 0},
      {"", "a", -1},
      {"a", "ab", -1},
      {"Contents/A", "Contents/a", -1},
      {"a-b", "a/b", -1},
      {"a", "a/b", -1},
      {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", -1},  // U+1F600 (D83D DE00) before U+FF61
      {"\xF0\x90\x80\x80", "\xEE\x80\x80", -1},  // U+10000 before U+E000
      {"\xF0\x9F\x98\x80", "\xED\x9F\xBF", 1},   // but after U+D7FF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", -1},
      {"\xEF\xBF\xBD", "\xF0\x90\x80\x80", 1},  // U+FFFD after U+10000
      {"\xC3\xA9", "z", 1},
  };
  for (const Case& c : cases) {
    int result = compareUtf16(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    int reverse = compareUtf16(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(Text, LengthsAndConversions) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(utf16Length("\xFF\xFE"), 2u);  // one U+FFFD per bad byte
  EXPECT_EQ(repairUtf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUtf8("a\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("a\xC3"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // an encoded surrogate
}

TEST(Text, FullLowerCasing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC", "abc"},
      {"\xC4\xB0", "i\xCC\x87"},             // İ becomes i and a combining dot above
      {"\xCE\xA3", "\xCF\x83"},              // Σ alone becomes σ
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},  // word-final Σ becomes ς
      {"I", "i"},                            // no Turkish rule without a locale
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(lowercase(text), lower) << text;
}

TEST(Text, TrimHorizontalKeepsLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\xE3\x80\x80x y\xE3\x80\x80\t ", "x y"},  // U+3000 and tab are blanks
      {"\xC2\xA0x\xC2\xA0", "x"},                    // so is U+00A0
      {"\nx\n", "\nx\n"},
      {" \nx\n ", "\nx\n"},
      {"\r x", "\r x"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimHorizontal(text), trimmed) << text;
  EXPECT_EQ(trimWhitespace(" \n\tx\r\n\xE3\x80\x80"), "x");
}

TEST(Text, ShortenedKeepsWholeCharactersAndSaysTheLength) {
  const std::string e = "\xC3\xA9";  // two bytes
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcd", "abcd"},
      {"abcde", "abcd\u2026 (5 bytes)"},
      {"ab" + e, "ab" + e},
      {"abc" + e, "abc\u2026 (5 bytes)"},  // the cut would split the character
      {"ab" + e + "x", "ab" + e + "\u2026 (5 bytes)"},
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(shortened(text, 4), cut) << text;
}

}  // namespace
}  // namespace quorvelle::base
