#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/os_version.h"
#include "platform/mapped_file.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/url.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;

// --- base64 ---

TEST(Base64, StrictDecodeTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},         // padding missing
      {"Zg=", std::nullopt},        // length not a multiple of 4
      {"Z===", std::nullopt},       // too much padding
      {"====", std::nullopt},
      {"Zg=a", std::nullopt},       // padding before the end
      {"Zg==Zg==", std::nullopt},   // padding inside
      {"=Zm9", std::nullopt},
      {"Zm-v", std::nullopt},       // URL alphabet
      {"Zm_v", std::nullopt},
      {"Zm9v\n", std::nullopt},     // white space
      {"Zm 9v", std::nullopt},
      {"Zm9v\r\nZm9v", std::nullopt},
      {"Zh==", std::nullopt},       // unused trailing bits not zero
      {"Zm9=", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(base64Decode(text), expected) << text;
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    bytes += static_cast<char>(i * 37 + 200);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
}

// --- JSON ---

TEST(Json, StrictMemberReaders) {
  Json object = parseJsonObject(R"({"s": "text", "i": 7, "neg": -3, "whole": 2.0, "frac": 2.5, "big": 1e3,
    "huge": 18446744073709551615, "b": true, "n": null, "list": ["a", "b"], "map": {"k": "v"},
    "numList": [1], "numMap": {"k": 1}})");
  EXPECT_EQ(readString(object, "s"), "text");
  EXPECT_EQ(readString(object, "n", "fallback"), "fallback");
  EXPECT_EQ(readString(object, "missing", "fallback"), "fallback");
  EXPECT_EQ(readInt(object, "i"), 7);
  EXPECT_EQ(readInt(object, "neg"), -3);
  EXPECT_EQ(readInt(object, "whole"), 2);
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
  EXPECT_THROW(readInt(object, "huge"), JsonError);
  EXPECT_THROW(readBool(object, "i"), JsonError);
  EXPECT_THROW(readStringList(object, "numList"), JsonError);
  EXPECT_THROW(readStringList(object, "map"), JsonError);
  EXPECT_THROW(readStringMap(object, "numMap"), JsonError);
  EXPECT_THROW(readStringMap(object, "list"), JsonError);
  EXPECT_THROW(readArray(object, "s"), JsonError);
}

TEST(Json, ParseRefusesWhatIsNotOneValue) {
  for (const char* text : {"", "{", "{} {}", "{\"a\": 1,}", "// c\n{}", "[1]", "\"x\"", "{\"a\": \"\xFF\"}"})
    EXPECT_THROW(parseJsonObject(text), JsonError) << text;
  EXPECT_NO_THROW(parseJson("[1]"));
}

// The outcome of reading `text` as an object and taking the string members "a" and "b": the
// values, or the reader's message.
template <class Parse>
std::string readAB(Parse parse, std::string_view text) {
  try {
    Json object = parse(text);
    return readString(object, "a", "-") + "|" + readString(object, "b", "-");
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(Json, MemberReaderAgreesWithTheTreeReader) {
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
  auto members = [&](std::string_view text) { return parseJsonMembers(text, names, 8); };
  for (const std::string& text : texts) EXPECT_EQ(readAB(members, text), readAB(tree, text)) << text;
}

TEST(Json, MemberReaderBuildsOnlyTheNamedMembers) {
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
        parseJsonMembers(c.text, {"a"}, 4);
        ADD_FAILURE() << "read";
      } catch (const JsonError& error) {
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

// --- text ---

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

// The reader quotes the token it stopped at; a whole body of one token is quoted short.
TEST(Json, ErrorsQuoteOutsideTextShort) {
  const std::string big(4 << 20, '7');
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

// --- URLs ---

TEST(Url, PartsTable) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme, host;
    bool user, password, query;
  };
  const std::vector<Case> cases = {
      {"https://example.com/updates/", true, "https", "example.com", false, false, false},
      {"https://example.com/updates/?", true, "https", "example.com", false, false, true},
      {"https://example.com/updates/?a=1#x", true, "https", "example.com", false, false, true},
      {"https://example.com/updates/#?", true, "https", "example.com", false, false, false},
      {"https://user@example.com/", true, "https", "example.com", true, false, false},
      {"https://user:secret@example.com/", true, "https", "example.com", true, true, false},
      {"http://127.1:8080/updates/", true, "http", "127.1", false, false, false},
      {"http://[::1]:8080/updates/", true, "http", "[::1]", false, false, false},
      {"HTTPS://Example.COM/", true, "https", "Example.COM", false, false, false},
      {"http://0x7f.1/", true, "http", "0x7f.1", false, false, false},
      {"https://a.com\\@b.com/", true, "https", "b.com", true, false, false},
      // libcurl takes "updates" from the path as the host here; the written host is empty, so
      // every rule on hosts refuses it.
      {"https:///updates/", true, "https", "", false, false, false},
      {"http:/x/y", true, "http", "", false, false, false},
      {"https://@/x", false, "", "", false, false, false},
      // Escapes are not decoded: a rule sees what was written, never a nicer host.
      {"http://local%68ost/", true, "http", "local%68ost", false, false, false},
      {"https://", false, "", "", false, false, false},
      {"/updates/", false, "", "", false, false, false},
      {"not a url", false, "", "", false, false, false},
      {std::string("https://a\0b/", 12), false, "", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<UrlParts> parts = parseUrl(c.text);
    ASSERT_EQ(parts.has_value(), c.parses);
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->hasUser, c.user);
    EXPECT_EQ(parts->hasPassword, c.password);
    EXPECT_EQ(parts->hasQuery, c.query);
  }
}

// --- files ---

TEST(Files, WriteAtomicallyCreatesFoldersAndReplaces) {
  testing::TempDir dir;
  fs::path file = dir / "a/b/c/state.json";
  writeFileAtomically(file, "first");
  EXPECT_EQ(readFile(file), "first");
  writeFileAtomically(file, "2");
  EXPECT_EQ(readFile(file), "2");
  writeFileAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  // Only the target remains: no temporary files beside it.
  std::vector<fs::path> entries(fs::directory_iterator(dir / "a/b/c"), fs::directory_iterator());
  EXPECT_EQ(entries, std::vector<fs::path>{file});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms(0600), fs::perms(0600));
}

TEST(Files, WriteFailuresArePlatformErrors) {
  testing::TempDir dir;
  testing::writeFile(dir / "plain", "x");
  EXPECT_THROW(writeFileAtomically(dir / "plain/inner", "y"), fs::filesystem_error);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(writeFileAtomically(dir / "folder", "y"), fs::filesystem_error);
  EXPECT_THROW(readFile(dir / "missing"), fs::filesystem_error);
}

TEST(Files, ExistenceAndQuietRemoval) {
  testing::TempDir dir;
  fs::create_symlink("nowhere", dir / "dangling");
  EXPECT_TRUE(itemExists(dir / "dangling"));
  EXPECT_FALSE(itemExists(dir / "missing"));
  testing::writeFile(dir / "tree/x/y", "1");
  removeQuietly(dir / "tree");
  EXPECT_FALSE(itemExists(dir / "tree"));
  removeQuietly(dir / "tree");  // nothing there: no error
}

TEST(Files, CreationProbeNeverWritesThroughALink) {
  testing::TempDir dir;
  testing::writeFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "probe");
  EXPECT_TRUE(canCreateFile(dir / "probe"));
  EXPECT_EQ(readFile(dir / "target"), "keep");
  EXPECT_FALSE(itemExists(dir / "probe"));  // the planted link is gone and so is the probe
  EXPECT_FALSE(canCreateFile(dir / "missing/probe"));
  EXPECT_TRUE(mayWrite(dir.path()));
  EXPECT_FALSE(mayExecute(dir / "target"));
  EXPECT_EQ(removeFile(dir / "target"), 0);
  EXPECT_EQ(removeFile(dir / "target"), ENOENT);
}

// --- mapped files ---

// Whatever happens to a file after its private copy was made, the copy reads as the file did, and
// the copy leaves no name behind in its folder.
TEST(MappedFile, APrivateCopyKeepsWhatTheFileHeld) {
  testing::TempDir dir;
  const std::string old(300000, 'o');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& file) { fs::resize_file(file, 10); }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
      {"written in place", [](const fs::path& file) { testing::writeFile(file, std::string(400000, 'n')); }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
  };
  fs::create_directories(dir / "scratch");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(dir / "file", old);
    std::optional<MappedFile> copy = MappedFile::openPrivateCopy(dir / "file", dir / "scratch");
    ASSERT_TRUE(copy);
    c.change(dir / "file");
    // Every byte is touched after the change: a mapping of the file itself dies here when it shrank.
    EXPECT_EQ(std::string_view(copy->data(), copy->size()), old);
    copy->release();
    EXPECT_EQ(std::string_view(copy->data(), copy->size()), old) << "read in again from the copy";
    EXPECT_TRUE(fs::is_empty(dir / "scratch"));
  }
}

// What is a usable file is the patch reference's test; here, the copy's own failure.
TEST(MappedFile, NoPlaceForThePrivateCopyIsNoCopy) {
  testing::TempDir dir;
  testing::writeFile(dir / "file", "x");
  EXPECT_FALSE(MappedFile::openPrivateCopy(dir / "file", dir / "missing"));
  EXPECT_FALSE(MappedFile::openPrivateCopy(dir / "file", dir / "file"));
}

// --- SHA-256 ---

TEST(Sha256, IncrementalEqualsOneShot) {
  Sha256::Digest empty = Sha256::of("");
  EXPECT_EQ(hexOf(empty.data(), empty.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 hasher;
  hasher.update("ab");
  hasher.update("");
  hasher.update("c");
  Sha256::Digest abc = hasher.finish();
  EXPECT_EQ(hexOf(abc.data(), abc.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Json, MemberReaderKeepsTheWholeTreeOfWholeMembersWithinItsBudget) {
  // Six values inside "a": the object, "v", the list n, 1, 2 and "x".
  const std::string text = R"({"a": [{"k": "v", "n": [1, 2]}, "x"], "b": {"c": [3]}, "d": 1})";
  Json object = parseJsonMembers(text, {"a", "b", "d"}, 8, {"a"}, 6);
  EXPECT_EQ(object, Json::parse(R"({"a": [{"k": "v", "n": [1, 2]}, "x"], "b": {}, "d": 1})"));
  EXPECT_THROW(parseJsonMembers(text, {"a"}, 8, {"a"}, 5), JsonError);
  EXPECT_THROW(parseJsonMembers(R"({"a": [[[[1]]]]})", {"a"}, 4, {"a"}, 100), JsonError);
}

TEST(SystemVersionSeam, TheOverrideWinsUntilItIsTakenBack) {
  const std::string own = systemVersion();
  overrideSystemVersion("14.5");
  EXPECT_EQ(systemVersion(), "14.5");
  overrideSystemVersion(std::nullopt);
  EXPECT_EQ(systemVersion(), own);
  EXPECT_EQ(own, readSystemVersion());
  // This platform always tells: the distribution's version or the kernel's release.
  EXPECT_FALSE(own.empty());
}

}  // namespace
}  // namespace quorvelle::platform
