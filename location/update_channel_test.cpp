#include "quorvelle/location/update_channel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quorvelle/location/update_paths.h"
#include "base/json.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

TEST(UpdateChannelTest, ProductNames) {
  const std::pair<std::string, bool> cases[] = {
      {"kivran-mac", true},
      {"a--b", true},
      {"a", true},
      {"0", true},
      {std::string(40, 'a'), true},
      {"k" + std::string(38, '-') + "9", true},
      {"", false},
      {"Kivran-mac", false},
      {"-kivran", false},
      {"kivran-", false},
      {"-", false},
      {"kivran_mac", false},
      {"kivran mac", false},
      {"kivran.mac", false},
      {"kivr\xc3\xa4n", false},
      {std::string("kivran\0mac", 10), false},
      {std::string(41, 'a'), false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UpdateChannel::isProductName(text), accepted);
  }
}

TEST(UpdateChannelTest, Sources) {
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.example.com/updates/", true},
      {"HTTPS://updates.example.com/updates/", true},
      {"hTTpS://updates.example.com/updates/", true},
      {"https://updates.example.com:8443/updates/", true},
      {"https://updates.example.com", true},
      {"https://updates.example.com/updates/#part", true},
      {"https://192.168.1.5/updates/", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/rel", true},
      {"http://127.000.0.1/", true},
      {"http://127.255.255.255/", true},
      {"http://[::1]/", true},
      {"http://[::1]:8080/", true},
      {"http://localhost:8080/rel", true},
      {"http://LOCALHOST/", true},
      {"HTTP://LocalHost/updates/", true},
      {"https://user@updates.example.com/updates/", false},
      {"https://user:password@updates.example.com/updates/", false},
      {"https://:password@updates.example.com/updates/", false},
      {"https://updates.example.com/updates/?channel=beta", false},
      {"https://updates.example.com/updates/?", false},
      {"https://updates.example.com/?#part", false},
      {"ftp://updates.example.com/updates/", false},
      {"file:///updates/", false},
      {"https:///updates/", false},
      {"https://", false},
      {"updates.example.com/updates/", false},
      {"/updates/", false},
      {"", false},
      {"not a url", false},
      {"https://updates example.com/", false},
      {"http://updates.example.com/updates/", false},
      {"http://192.168.1.5/updates/", false},
      {"http://10.0.0.1/", false},
      {"http://127.1/", false},
      {"http://127.0.0.256/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0./", false},
      {"http://[::ffff:127.0.0.1]:80/", false},
      {"http://localhost.example.com/", false},
      {"http://user@localhost/", false},
      {"http://localhost/?", false},
      // The host that would be reached decides, not text that merely precedes it.
      {"http://localhost:80@evil.example.com/", false},
      {"http://127.0.0.1@evil.example.com/", false},
      {"http://localhost#@evil.example.com/", true},
      // One slash after the scheme: no authority, though a reader might still find a host.
      {"http:/evil.example.com//127.0.0.1/", false},
      {"http:/localhost/", false},
      {"http://local%68ost/", false},
      {"http://0x7f.0.0.1/", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UpdateChannel::isAllowedSource(text), accepted);
  }
}

TEST(UpdateChannelTest, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"127.000.0.1", true},   {"127.0.0.001", true}, {"127.0.0.0", true},
      {"127.255.255.255", true}, {"[::1]", true},    {"::1", true},         {"[[::1]]", true},
      {"localhost", true},   {"LOCALHOST", true},     {"[localhost]", true},
      {"127.1", false},      {"127.0.0.256", false},  {"128.0.0.1", false},  {"127.0.0.", false},
      {"127..0.1", false},   {"127.0.0.1.", false},   {"127.0.0.1.1", false}, {"0127.0.0.1", false},
      {"127.0.0.-1", false}, {"127.0.0.+1", false},   {"127.0.0.0x1", false}, {"127.0.0.1000", false},
      {"127.0.0.0256", false}, {"10.0.0.1", false},   {"", false},           {"[]", false},
      {"::ffff:127.0.0.1", false}, {"0:0:0:0:0:0:0:1", false}, {"localhost.", false},
      {"localhost.localdomain", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(UpdateChannel::isLoopbackHost(host), loopback);
  }
}

TEST(UpdateChannelTest, Addresses) {
  const char* hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  UpdateChannel slash{"kivran-mac", "https://h.example/updates/", "/"};
  UpdateChannel bare{"kivran-mac", "https://h.example/updates", "/"};
  EXPECT_EQ(slash.sourceBase(), "https://h.example/updates/");
  EXPECT_EQ(bare.sourceBase(), "https://h.example/updates/");
  EXPECT_EQ(slash.latestURL(), "https://h.example/updates/kivran-mac/latest.json");
  EXPECT_EQ(bare.latestURL(), "https://h.example/updates/kivran-mac/latest.json");
  EXPECT_EQ(slash.fileURL(hash), std::string("https://h.example/updates/kivran-mac/files/") + hash);
  EXPECT_EQ(bare.fileURL(hash), std::string("https://h.example/updates/kivran-mac/files/") + hash);
}

TEST(UpdateChannelTest, DefaultSourceIsAnAllowedUpdatesFolder) {
  const std::string& source = UpdateChannel::defaultSource();
  EXPECT_TRUE(UpdateChannel::isAllowedSource(source));
  EXPECT_EQ(source.rfind("https://", 0), 0u);
  ASSERT_GE(source.size(), 9u);
  EXPECT_EQ(source.substr(source.size() - 9), "/updates/");
}

TEST(UpdateChannelTest, ChannelFileLiesInResources) {
  EXPECT_EQ(UpdateChannel::channelFile("/Applications/Quorvelle.app"),
            fs::path("/Applications/Quorvelle.app/Contents/Resources/update-channel.json"));
}

TEST(UpdateChannelTest, ProcessEnvironmentIsTheEnvironment) {
  ASSERT_EQ(setenv("QUORVELLE_CHANNEL_TEST_VALUE", "a=b", 1), 0);
  Environment environment = processEnvironment();
  unsetenv("QUORVELLE_CHANNEL_TEST_VALUE");
  EXPECT_EQ(environment.at("QUORVELLE_CHANNEL_TEST_VALUE"), "a=b");
}

class UpdateChannelReadTest : public ::testing::Test {
 protected:
  void writeChannel(std::string_view json) { testing::writeFile(UpdateChannel::channelFile(app), json); }

  testing::TempDir temp;
  fs::path app = temp / "Quorvelle.app";
  const std::string fileSource = "https://h.example/updates/";
};

TEST_F(UpdateChannelReadTest, ReadsAValidFile) {
  writeChannel(R"({"product": "kivran-mac", "source": "https://h.example/updates/", "extra": [1]})");
  // The bundle location is standardised on the way in.
  std::optional<UpdateChannel> channel = UpdateChannel::read(temp / "." / "Quorvelle.app/", {});
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->product, "kivran-mac");
  EXPECT_EQ(channel->source, fileSource);
  EXPECT_EQ(channel->app, app);
  EXPECT_EQ(channel->latestURL(), "https://h.example/updates/kivran-mac/latest.json");
}

TEST_F(UpdateChannelReadTest, FileContents) {
  struct Case {
    const char* json;
    std::optional<std::string> source;  // nothing: no channel
  };
  const Case cases[] = {
      {R"({"product": "kivran-mac"})", UpdateChannel::defaultSource()},
      {R"({"product": "kivran-mac", "source": null})", UpdateChannel::defaultSource()},
      {R"({"source": "https://h.example/updates/"})", std::nullopt},
      {R"({"product": null, "source": "https://h.example/updates/"})", std::nullopt},
      {R"({"product": "Kivran-mac", "source": "https://h.example/updates/"})", std::nullopt},
      {R"({"product": "kivran-mac", "source": 5})", std::nullopt},
      {R"({"product": ["kivran-mac"]})", std::nullopt},
      {R"({"product": "kivran-mac", "source": "http://192.168.1.5/"})", std::nullopt},
      {R"({"product": "kivran-mac", "source": ""})", std::nullopt},
      {R"(["kivran-mac"])", std::nullopt},
      {R"({"product": "kivran-mac")", std::nullopt},
      {R"({"product": "kivran-mac"} {})", std::nullopt},
      {"", std::nullopt},
      {"{\"product\": \"kivran-mac\", \"source\": \"https://h.example/\xff/\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    writeChannel(c.json);
    std::optional<UpdateChannel> channel = UpdateChannel::read(app, {});
    ASSERT_EQ(channel.has_value(), c.source.has_value());
    if (channel) {
      EXPECT_EQ(channel->source, *c.source);
    }
  }
}

TEST_F(UpdateChannelReadTest, EnvironmentOverride) {
  writeChannel(R"({"product": "kivran-mac", "source": "https://h.example/updates/"})");
  struct Case {
    const char* value;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"http://localhost:8080/rel", "http://localhost:8080/rel"},
      {"https://mirror.example/updates/", "https://mirror.example/updates/"},
      {"", fileSource},
      // Taken unchanged: surrounding blanks make it no URL at all.
      {" https://mirror.example/updates/", std::nullopt},
      // A disallowed override gives nothing, not the file's source.
      {"http://192.168.1.5/updates/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<UpdateChannel> channel = UpdateChannel::read(app, {{UpdateChannel::sourceVariable, c.value}});
    ASSERT_EQ(channel.has_value(), c.source.has_value());
    if (channel) {
      EXPECT_EQ(channel->source, *c.source);
    }
  }
  std::optional<UpdateChannel> local = UpdateChannel::read(app, {{"QUORVELLE_UPDATE_SOURCE", "http://localhost:8080/rel"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->latestURL(), "http://localhost:8080/rel/kivran-mac/latest.json");
  // Other variables do not count.
  EXPECT_EQ(UpdateChannel::read(app, {{"OTHER", "http://192.168.1.5/"}})->source, fileSource);
}

TEST_F(UpdateChannelReadTest, NoChannelWithoutAReadableFile) {
  EXPECT_FALSE(UpdateChannel::read(app, {}));
  fs::create_directories(app / "Contents" / "Resources" / "update-channel.json");
  EXPECT_FALSE(UpdateChannel::read(app, {}));
  fs::remove(UpdateChannel::channelFile(app));
  fs::create_symlink(temp / "missing.json", UpdateChannel::channelFile(app));
  EXPECT_FALSE(UpdateChannel::read(app, {}));
}

TEST_F(UpdateChannelReadTest, NoUpdatesSwitchesOff) {
  writeChannel(R"({"product": "kivran-mac"})");
  fs::path off = UpdatePaths(app).offFile();
  ASSERT_TRUE(UpdateChannel::read(app, {}));

  testing::writeFile(off, "");
  EXPECT_FALSE(UpdateChannel::read(app, {}));
  fs::remove(off);
  ASSERT_TRUE(UpdateChannel::read(app, {}));

  fs::create_directories(off / "inside");
  EXPECT_FALSE(UpdateChannel::read(app, {}));
  fs::remove_all(off);

  fs::create_symlink(temp / "nowhere", off);
  EXPECT_FALSE(UpdateChannel::read(app, {}));
}

TEST_F(UpdateChannelReadTest, WriteCreatesResourcesAndReadsBack) {
  ASSERT_FALSE(fs::exists(app));
  UpdateChannel::write(app, "kivran-mac", "https://h.example/a/updates/");
  std::string text = testing::readFile(UpdateChannel::channelFile(app));
  EXPECT_LT(text.find("\"product\""), text.find("\"source\""));
  EXPECT_NE(text.find("\"https://h.example/a/updates/\""), std::string::npos) << text;
  EXPECT_NE(text.find('\n'), std::string::npos);
  base::Json json = base::parseJsonObject(text);
  EXPECT_EQ(json.size(), 2u);

  std::optional<UpdateChannel> channel = UpdateChannel::read(app, {});
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->product, "kivran-mac");
  EXPECT_EQ(channel->source, "https://h.example/a/updates/");

  // Replaces the file and checks nothing: the rules apply when reading.
  UpdateChannel::write(app, "Bad Name", "ftp://x/");
  EXPECT_EQ(base::readString(base::parseJsonObject(testing::readFile(UpdateChannel::channelFile(app))), "product"), "Bad Name");
  EXPECT_FALSE(UpdateChannel::read(app, {}));
}

TEST_F(UpdateChannelReadTest, WriteRaisesFileErrors) {
  testing::writeFile(app / "Contents", "a file where a folder belongs");
  EXPECT_THROW(UpdateChannel::write(app, "kivran-mac", fileSource), fs::filesystem_error);
}

TEST(UpdateChannelTest, MirrorsAreReadInOrderAndWrittenOnlyWhenThere) {
  testing::TempDir dir;
  const fs::path app = dir / "Kivran.app";
  UpdateChannel::write(app, "kivran-mac", "https://a.example/updates/", {"https://b.example/u/", "http://127.0.0.1:9/u/"});
  const std::string text = testing::readFile(UpdateChannel::channelFile(app));
  // "source" stays the first place: a module that knows no mirrors reads it as before.
  EXPECT_EQ(base::readString(base::parseJsonObject(text), "source"), "https://a.example/updates/");
  auto channel = UpdateChannel::read(app, {});
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->sources(),
            (std::vector<std::string>{"https://a.example/updates/", "https://b.example/u/", "http://127.0.0.1:9/u/"}));
  EXPECT_EQ(channel->from("https://b.example/u/").latestURL(), "https://b.example/u/kivran-mac/latest.json");

  // The environment's source is the one place to read.
  auto replaced = UpdateChannel::read(app, {{UpdateChannel::sourceVariable, "http://localhost:8080/rel"}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->sources(), std::vector<std::string>{"http://localhost:8080/rel"});

  UpdateChannel::write(app, "kivran-mac", "https://a.example/updates/");
  EXPECT_EQ(testing::readFile(UpdateChannel::channelFile(app)).find("mirrors"), std::string::npos);
}

TEST(UpdateChannelTest, ABadMirrorMeansNoChannel) {
  testing::TempDir dir;
  const fs::path app = dir / "Kivran.app";
  const std::pair<std::string, bool> cases[] = {
      {R"({"product":"kivran-mac","mirrors":["https://b.example/"]})", true},
      {R"({"product":"kivran-mac","mirrors":null})", true},
      {R"({"product":"kivran-mac","mirrors":["http://192.168.1.5/"]})", false},
      {R"({"product":"kivran-mac","mirrors":"https://b.example/"})", false},
      {R"({"product":"kivran-mac","mirrors":[7]})", false},
  };
  for (const auto& [json, usable] : cases) {
    testing::writeFile(UpdateChannel::channelFile(app), json);
    EXPECT_EQ(UpdateChannel::read(app, {}).has_value(), usable) << json;
  }
}

}  // namespace
}  // namespace quorvelle
