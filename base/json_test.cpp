/*
 * Tests the strict JSON helpers: member readers with fallbacks and type checks, parsing that
 * accepts exactly one object, the streaming member reader compared with the tree reader, its depth
 * and value limits, sorted writing, and short error quotes.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::base {
namespace {

TEST(Json, StrictMemberReaders) {
  // One member for each case the readers tell apart: integers, whole and fractional floats, a
  // value past INT64_MAX, null, and lists and maps with right and wrong element types.
  Json object = parseJsonObject(R"({"s": "text", "i": 7, "neg": -3, "whole": 2.0, "frac": 2.5, "big": 1e3,
    "huge": 18446744073709551615, "b": true, "n": null, "list": ["a", "b"], "map": {"k": "v"},
    "numList": [1], "numMap": {"k": 1}})");
  EXPECT_EQ(readString(object, "s"), "text");
  EXPECT_EQ(readString(object, "n", "fallback"), "fallback");
  EXPECT_EQ(readString(object, "missing", "fallback"), "fallback");
  EXPECT_EQ(readInt(object, "i"), 7);
  EXPECT_EQ(readInt(object, "neg"), -3);
  EXPECT_EQ(readInt(object, "whole"), 2);
  // 1e3 is read as a float and still accepted because it is whole.
  EXPECT_EQ(readInt(object, "big"), 1000);
  EXPECT_EQ(readInt(object, "n", 9), 9);
  EXPECT_TRUE(readBool(object, "b"));
  EXPECT_TRUE(readBool(object, "n", true));
  EXPECT_EQ(readStringList(object, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(readStringList(object, "n").empty());
  EXPECT_EQ(readStringMap(object, "map"), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(readStringMap(object, "missing").empty());
  EXPECT_EQ(readArray(object, "n"), nullptr);
  ASSERT_NE(readArray(object, "list"), nullptr);

  EXPECT_THROW(readString(object, "i"), JsonError);
  EXPECT_THROW(readInt(object, "frac"), JsonError);
  EXPECT_THROW(readInt(object, "s"), JsonError);
  EXPECT_THROW(readInt(object, "b"), JsonError);
  // 18446744073709551615 is stored unsigned and exceeds INT64_MAX, so it is refused rather than
  // wrapped.
  EXPECT_THROW(readInt(object, "huge"), JsonError);
  EXPECT_THROW(readBool(object, "i"), JsonError);
  EXPECT_THROW(readStringList(object, "numList"), JsonError);
  EXPECT_THROW(readStringList(object, "map"), JsonError);
  EXPECT_THROW(readStringMap(object, "numMap"), JsonError);
  EXPECT_THROW(readStringMap(object, "list"), JsonError);
  EXPECT_THROW(readArray(object, "s"), JsonError);
}

TEST(Json, ParseRefusesWhatIsNotOneValue) {
  // Each text fails in a different way: empty, unfinished, two values, a trailing comma, a
  // comment, a top level that is not an object, and invalid UTF-8 inside a string.
  for (const char* text : {"", "{", "{} {}", "{\"a\": 1,}", "// c\n{}", "[1]", "\"x\"", "{\"a\": \"\xFF\"}"})
    EXPECT_THROW(parseJsonObject(text), JsonError) << text;
  // The same array is accepted where any value may stand at the top.
  EXPECT_NO_THROW(parseJson("[1]"));
}

// The outcome of reading `text` as an object and taking the string members "a" and "b": the
// values, or the reader's message.
template <class Parse>
std::string readAB(Parse parse, std::string_view text) {
  // Values and error messages both become one string, so the two readers' outcomes compare
  // directly.
  try {
    Json object = parse(text);
    return readString(object, "a", "-") + "|" + readString(object, "b", "-");
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(Json, MemberReaderAgreesWithTheTreeReader) {
  // Duplicate keys, nulls, wrong types, look-alike nested keys, truncation, bad bytes in a dropped
  // member, trailing text and non-objects must each give the same values or the same message.
  const std::vector<std::string> texts = {
      R"({"a": "x", "b": "y"})",
      R"({"b": "y", "other": [1, {"a": "inner"}], "a": "x"})",
      R"({"a": "first", "a": "last"})",
      R"({"a": "x", "a": null})",
      R"({"a": null})",
      R"({})",
      R"({"a": 5})",
      R"({"a": [], "b": "y"})",
      R"({"a": {"k": "v"}})",
      R"({"a": "x", "b": [1, 2})",
      "{\"a\": \"x\", \"other\": \"\xFF\"}",
      R"({"a": "x"} {})",
      R"({"a": "x",})",
      "// c\n{}",
      R"({"a": 1e999})",
      R"([{"a": "x"}])",
      R"("a")",
      R"(7)",
      "",
      "[",
  };
  const std::vector<std::string> names = {"a", "b"};
  auto tree = [](std::string_view text) { return parseJsonObject(text); };
  // A depth of 8 lies above every text here, so depth never decides an outcome.
  auto members = [&](std::string_view text) { return parseJsonMembers(text, names, 8); };
  for (const std::string& text : texts) EXPECT_EQ(readAB(members, text), readAB(tree, text)) << text;
}

TEST(Json, MemberReaderBuildsOnlyTheNamedMembers) {
  // Named containers come back empty and unnamed members are gone, whatever they held.
  Json object = parseJsonMembers(R"({"a": [1, [2]], "b": {"k": "v"}, "c": "dropped", "d": [3], "e": true})",
                                 {"a", "b", "e"}, 8);
  EXPECT_EQ(object, Json::parse(R"({"a": [], "b": {}, "e": true})"));
}

TEST(Json, MemberReaderRefusesDeepNestingWherever) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    bool refused;
  };
  // The top-level object is the first level: with a limit of 4, three brackets inside it make four
  // levels and four brackets make five.
  const std::vector<Case> cases = {
      {"{\"other\": " + nested(3) + "}", false},
      {"{\"other\": " + nested(4) + "}", true},
      {"{\"a\": " + nested(4) + "}", true},
      {"{\"x\": {\"y\": {\"z\": {}}}}", false},
      {"{\"x\": {\"y\": {\"z\": {\"w\": 1}}}}", false},
      {"{\"x\": {\"y\": {\"z\": {\"w\": []}}}}", true},
      {nested(5), true},
      // Refused at the fourth bracket, long before the text ends (it never does).
      {std::string(1 << 20, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    if (c.refused) {
      try {
        // Only "a" is named, so refusals inside "other" and "x" show that the limit also holds in
        // dropped members.
        parseJsonMembers(c.text, {"a"}, 4);
        ADD_FAILURE() << "read";
      } catch (const JsonError& error) {
        // The message is compared exactly, so any other failure counts as wrong.
        EXPECT_STREQ(error.what(), "nested deeper than 4 levels");
      }
    } else {
      EXPECT_NO_THROW(parseJsonMembers(c.text, {"a"}, 4));
    }
  }
}

TEST(Json, WritesSortedPrettyWithSlashUnescaped) {
  Json value = {{"b", "a/b"}, {"a", Json::array({1, 2})}, {"C", true}};
  EXPECT_EQ(writeJson(value), "{\n  \"C\": true,\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"a/b\"\n}");
  EXPECT_EQ(writeCompactJson(value), R"({"C":true,"a":[1,2],"b":"a/b"})");
  EXPECT_THROW(writeJson(Json("\xFF")), JsonError);
}

// The reader quotes the token it stopped at; a whole body of one token is quoted short.
TEST(Json, ErrorsQuoteOutsideTextShort) {
  // Four megabytes of one digit make a single token as long as the whole text.
  const std::string big(4 << 20, '7');
  // The long token is a bare number, an unclosed string, a number inside an object, and a string
  // broken by a control character.
  for (const std::string& text : {big, "\"" + big, "{\"a\": " + big + "}", "{\"a\": \"" + big + "\x01\"}"}) {
    try {
      parseJsonMembers(text, {"a"}, 8);
      ADD_FAILURE() << "no error";
    } catch (const JsonError& error) {
      const std::string what = error.what();
      EXPECT_LE(what.size(), quotedTextMost + 30) << what;
      EXPECT_NE(what.find(" bytes)"), std::string::npos) << what;
    }
  }
}

TEST(Json, MemberReaderKeepsTheWholeTreeOfWholeMembersWithinItsBudget) {
  // Six values inside "a": the object, "v", the list n, 1, 2 and "x".
  const std::string text = R"({"a": [{"k": "v", "n": [1, 2]}, "x"], "b": {"c": [3]}, "d": 1})";
  // A budget of exactly six passes. "b" is named but not whole, so it stays empty, and "d" is a
  // plain value.
  Json object = parseJsonMembers(text, {"a", "b", "d"}, 8, {"a"}, 6);
  EXPECT_EQ(object, Json::parse(R"({"a": [{"k": "v", "n": [1, 2]}, "x"], "b": {}, "d": 1})"));
  // One value fewer than the six needed throws.
  EXPECT_THROW(parseJsonMembers(text, {"a"}, 8, {"a"}, 5), JsonError);
  // Whole members still obey the depth limit: five levels against a limit of 4.
  EXPECT_THROW(parseJsonMembers(R"({"a": [[[[1]]]]})", {"a"}, 4, {"a"}, 100), JsonError);
}

}  // namespace
}  // namespace quorvelle::base
