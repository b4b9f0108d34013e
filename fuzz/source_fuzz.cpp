// isAllowedSource, isLoopbackHost and isProductName on any text: total, and consistent with their
// rules. An allowed source is https, or http to a loopback host only; a loopback host is
// localhost, ::1 or a four-part 127 address, whatever brackets or letter case it is written with.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz_support.h"
#include "quorvelle/location/update_channel.h"
#include "base/url.h"

using quorvelle::UpdateChannel;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The loopback rule written out once more, independently, to compare against.
bool loopbackByRule(std::string_view host) {
  std::string h = lower(host);
  size_t start = h.find_first_not_of("[]");
  if (start == std::string::npos) return false;
  size_t end = h.find_last_not_of("[]");
  h = h.substr(start, end - start + 1);
  if (h == "localhost" || h == "::1") return true;
  auto parts = quorvelle::fuzz::splitAt(h, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& part : parts) {
    if (part.empty()) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    size_t digits = part.find_first_not_of('0');
    if (digits != std::string::npos && part.size() - digits > 3) return false;
    if (std::stoi(digits == std::string::npos ? "0" : part.substr(digits)) > 255) return false;
  }
  return true;
}

bool productByRule(std::string_view text) {
  if (text.empty() || text.size() > 40 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvelle::fuzz::asText(data, size);

  FUZZ_CHECK(UpdateChannel::isLoopbackHost(text) == loopbackByRule(text));
  FUZZ_CHECK(UpdateChannel::isProductName(text) == productByRule(text));

  bool allowed = UpdateChannel::isAllowedSource(text);
  if (!allowed) return 0;
  auto url = quorvelle::base::parseUrl(text);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(!url->host.empty() && !url->hasUser && !url->hasPassword && !url->hasQuery);
  FUZZ_CHECK(url->scheme == "https" || url->scheme == "http");
  // The scheme as written in the text, independent of the URL parser.
  std::string written = lower(text.substr(0, text.find(':')));
  FUZZ_CHECK(written == url->scheme);
  if (url->scheme == "http") {
    FUZZ_CHECK(UpdateChannel::isLoopbackHost(url->host));
    FUZZ_CHECK(loopbackByRule(url->host));
    FUZZ_CHECK(text.find(url->host) != std::string_view::npos);
  }
  return 0;
}
