/*
 * Runs the same key lookups against an XML list and a binary list that hold the same entries. Both
 * must give the same answers. Further cases check that a missing bundle, bytes that are not a
 * property list, a non-dictionary root and a folder in the file's place each give nothing instead
 * of an error.
 */
#include "platform/bundle_info.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tests/testing/temp_dir.h"

namespace quorvelle::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The version keeps a trailing blank to show values are not trimmed. The integer and boolean
// entries check that non-string types are refused.
const char* const xmlInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.quorvelle.mac</string>
  <key>CFBundleShortVersionString</key><string>1.2.3 </string>
  <key>CFBundleVersion</key><integer>42</integer>
  <key>LSUIElement</key><true/>
</dict>
</plist>
)";

// The same entries as xmlInfo, written by libplist as a binary list.
std::string binaryInfo() {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("com.quorvelle.mac"));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("1.2.3 "));
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_uint(42));
  plist_dict_set_item(dict, "LSUIElement", plist_new_bool(1));
  char* bytes = nullptr;
  uint32_t length = 0;
  // plist_to_bin allocates the output with malloc, so it is released with std::free after copying.
  plist_to_bin(dict, &bytes, &length);
  plist_free(dict);
  std::string out(bytes, length);
  std::free(bytes);
  return out;
}

struct Case {
  const char* key;
  std::optional<std::string> expected;
};

// Expected answers are shared by both forms of the list.
const Case cases[] = {
    {"CFBundleShortVersionString", "1.2.3 "},  // returned as stored, blanks kept
    {"CFBundleIdentifier", "com.quorvelle.mac"},
    {"CFBundleVersion", std::nullopt},  // an integer, not a string
    {"LSUIElement", std::nullopt},      // a boolean
    {"NoSuchKey", std::nullopt},
};

TEST(BundleInfoTest, ReadsStringEntriesOfXmlAndBinaryLists) {
  // Each form gets a fresh temporary folder, so the second write cannot see files left by the
  // first.
  for (const std::string& info : {std::string(xmlInfo), binaryInfo()}) {
    TempDir dir;
    writeFile(dir / "App.app/Contents/Info.plist", info);
    // The first eight bytes show which form a failure came from.
    SCOPED_TRACE(info.substr(0, 8));
    for (const Case& c : cases) EXPECT_EQ(bundleInfoString(dir / "App.app", c.key), c.expected) << c.key;
  }
}

// Guards the binary case from turning into a second XML test without anyone noticing.
TEST(BundleInfoTest, BinaryListReallyIsBinary) { EXPECT_EQ(binaryInfo().substr(0, 8), "bplist00"); }

TEST(BundleInfoTest, NothingForMissingOrUnreadableLists) {
  TempDir dir;
  EXPECT_EQ(bundleInfoString(dir / "Missing.app", "CFBundleShortVersionString"), std::nullopt);

  // The empty file is refused by the size check before parsing. The text and the cut-off binary
  // header fail in the parser, and the array is refused as a root that is not a dictionary.
  const std::string unreadable[] = {
      "",
      "not a property list",
      "bplist00 truncated",
      // A list whose top level is not a dictionary.
      R"(<?xml version="1.0"?><plist version="1.0"><array><string>1.2</string></array></plist>)",
  };
  for (const std::string& bytes : unreadable) {
    writeFile(dir / "App.app/Contents/Info.plist", bytes);
    EXPECT_EQ(bundleInfoString(dir / "App.app", "CFBundleShortVersionString"), std::nullopt) << bytes;
  }

  // A folder where the file belongs.
  fs::create_directories(dir / "Folder.app/Contents/Info.plist");
  EXPECT_EQ(bundleInfoString(dir / "Folder.app", "CFBundleShortVersionString"), std::nullopt);
}

}  // namespace
}  // namespace quorvelle::platform
