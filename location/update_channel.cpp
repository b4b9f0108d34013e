/*
 * Reads and writes the channel file inside an app bundle and vets where updates may come from.
 * read gives no channel when the file is missing, an off file exists, the product name is bad, any
 * step throws, or the source or any mirror is neither https nor loopback http. A non-empty
 * override in the environment replaces the file's source and drops its mirrors. The URL helpers
 * join the source with one slash, the channel's folder and the release layout's names.
 * processEnvironment turns the platform's entries into the map these readers take.
 */
#include "quorvelle/location/update_channel.h"

#include <algorithm>
#include <vector>

#include "quorvelle/location/update_paths.h"
#include "quorvelle/platform/build_config.h"
#include "platform/disk.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "base/json.h"
#include "base/url.h"
#include "release/release_layout.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// ASCII-only lowering, so the result does not depend on the locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lowerAscii);
  return result;
}

// A non-empty run of decimal digits worth 0 to 255; leading zeros are fine.
bool isOctet(std::string_view part) {
  // The length is checked only after leading zeros are stripped, so "000255" passes, "1000" fails
  // as four digits, and the sum can never overflow.
  if (part.empty()) return false;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  size_t first = part.find_first_not_of('0');
  if (first == std::string_view::npos) return true;
  part.remove_prefix(first);
  if (part.size() > 3) return false;
  int value = 0;
  for (char c : part) value = value * 10 + (c - '0');
  return value <= 255;
}

}  // namespace

Environment processEnvironment() {
  Environment environment;
  for (const std::string& entry : platform::environmentEntries()) {
    std::string_view text(entry);
    size_t equals = text.find('=');
    // An entry without '=' is skipped, not read as a name with an empty value.
    if (equals == std::string_view::npos) continue;
    // The first of duplicate entries wins, as getenv sees it.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

const std::string& UpdateChannel::defaultSource() {
  static const std::string source = build::defaultSource;
  return source;
}

fs::path UpdateChannel::channelFile(const fs::path& app) { return app / "Contents" / "Resources" / fileName; }

std::optional<UpdateChannel> UpdateChannel::read(const fs::path& app, const Environment& environment) {
  // Any throw from the paths, reading or JSON parsing ends in no channel.
  try {
    UpdatePaths paths(app);
    // The file is read from the live bundle, which also becomes channel.app.
    const fs::path& live = paths.live();
    fs::path file = channelFile(live);
    if (!platform::itemExists(file)) return std::nullopt;
    // An off file turns updates off even when a channel file is present.
    if (platform::itemExists(paths.offFile())) return std::nullopt;

    base::Json json = base::parseJsonObject(platform::readFile(file));
    UpdateChannel channel;
    channel.product = base::readString(json, "product");
    channel.source = base::readString(json, "source", defaultSource());
    if (!isProductName(channel.product)) return std::nullopt;
    channel.mirrors = base::readStringList(json, "mirrors");

    auto variable = environment.find(sourceVariable);
    if (variable != environment.end() && !variable->second.empty()) {
      channel.source = variable->second;
      channel.mirrors.clear();  // the override names the one place to read
    }
    // A disallowed override means no channel, never a quiet fall-back to the file's source.
    if (!isAllowedSource(channel.source)) return std::nullopt;
    if (!std::all_of(channel.mirrors.begin(), channel.mirrors.end(), [](const std::string& m) { return isAllowedSource(m); })) {
      return std::nullopt;
    }

    channel.app = live;
    return channel;
  } catch (...) {
    return std::nullopt;
  }
}

void UpdateChannel::write(const fs::path& app, const std::string& product, const std::string& source) {
  write(app, product, source, {});
}

void UpdateChannel::write(const fs::path& app, const std::string& product, const std::string& source,
                          const std::vector<std::string>& mirrors) {
  fs::path file = channelFile(app);
  platform::disk::create_directories(file.parent_path());
  base::Json json = base::Json::object();
  json["product"] = product;
  json["source"] = source;
  // The mirrors key is written only when there are mirrors.
  if (!mirrors.empty()) json["mirrors"] = mirrors;
  platform::writeFileAtomically(file, base::writeJson(json));
}

bool UpdateChannel::isProductName(std::string_view text) {
  // "kivran-mac" passes; "Kivran" (uppercase), "-beta" and a 41-character name fail.
  if (text.empty() || text.size() > 40) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool UpdateChannel::isAllowedSource(std::string_view text) {
  std::optional<base::UrlParts> url = base::parseUrl(text);
  if (!url) return false;
  std::string scheme = lowered(url->scheme);
  if (scheme.empty() || url->host.empty()) return false;
  // A source with user info or a query is refused even over https.
  if (url->hasUser || url->hasPassword || url->hasQuery) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return isLoopbackHost(url->host);
  return false;
}

bool UpdateChannel::isLoopbackHost(std::string_view host) {
  std::string text = lowered(host);
  size_t first = text.find_first_not_of("[]");
  if (first == std::string::npos) return false;
  // Strips enclosing brackets: "[::1]" becomes "::1", which matches the loopback check.
  text = text.substr(first, text.find_last_not_of("[]") - first + 1);
  if (text == "localhost" || text == "::1") return true;

  std::vector<std::string_view> parts;
  std::string_view rest(text);
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts.size() == 4 && parts[0] == "127" && std::all_of(parts.begin(), parts.end(), isOctet);
}

std::vector<std::string> UpdateChannel::sources() const {
  std::vector<std::string> all{source};
  all.insert(all.end(), mirrors.begin(), mirrors.end());
  return all;
}

UpdateChannel UpdateChannel::from(const std::string& other) const {
  UpdateChannel channel = *this;
  channel.source = other;
  // A copy that reads from `other` alone, with no mirrors.
  channel.mirrors.clear();
  return channel;
}

std::string UpdateChannel::sourceBase() const {
  if (!source.empty() && source.back() == '/') return source;
  return source + "/";
}

std::string UpdateChannel::latestURL() const {
  return sourceBase() + folder() + "/" + std::string(ReleaseLayout::latestName);
}

std::string UpdateChannel::fileURL(const std::string& path) const {
  return sourceBase() + folder() + "/" + std::string(ReleaseLayout::storeName) + "/" + path;
}

bool UpdateChannel::isChannelName(std::string_view product, std::string_view channel) {
  if (channel == stableChannel) return true;
  // The joined folder must also be a product name, so a 30-character product with a 10-character
  // channel fails: 30 + 1 + 10 is 41, over the limit of 40.
  return isProductName(channel) && isProductName(releaseFolder(std::string(product), std::string(channel)));
}

std::string UpdateChannel::releaseFolder(const std::string& product, const std::string& channel) {
  // An empty or stable channel uses the bare product folder; "kivran-mac" with "beta" gives
  // "kivran-mac-beta".
  if (channel.empty() || channel == stableChannel) return product;
  return product + "-" + channel;
}

}  // namespace quorvelle
