// UpdateVersion::parse on any text. The input is cut at NUL bytes into up to three version texts;
// the whole input is parsed too. Properties: parsed parts are in range, the ordering is total,
// antisymmetric, transitive and part by part, and shown() parses back to an equal or
// display-equal version.
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <tuple>

#include "fuzz/fuzz_support.h"
#include "quorvelle/release/update_version.h"

using quorvelle::UpdateVersion;

namespace {

void checkOne(const UpdateVersion& v) {
  FUZZ_CHECK(v.major >= 0 && v.major <= 2147483647);
  FUZZ_CHECK(v.minor >= 0 && v.minor <= 2147483647);
  FUZZ_CHECK(v.build >= -1 && v.build <= 2147483647);
  FUZZ_CHECK(v.revision >= -1 && v.revision <= 2147483647);
  FUZZ_CHECK(v.description() == v.shown());

  std::string shown = v.shown();
  std::optional<UpdateVersion> again = UpdateVersion::parse(shown);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == v || again->shown() == shown);
  // Showing is stable: the display form of the re-parsed version is the same text.
  FUZZ_CHECK(again->shown() == shown);
}

void checkPair(const UpdateVersion& a, const UpdateVersion& b) {
  auto expected = std::tie(a.major, a.minor, a.build, a.revision) <=> std::tie(b.major, b.minor, b.build, b.revision);
  auto forward = a <=> b;
  auto backward = b <=> a;
  FUZZ_CHECK(forward == expected);
  // Exactly one of <, ==, > holds, and swapping the sides swaps the answer.
  FUZZ_CHECK(int(a < b) + int(a == b) + int(a > b) == 1);
  FUZZ_CHECK((a < b) == (b > a));
  FUZZ_CHECK((a == b) == (b == a));
  FUZZ_CHECK((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0));
  FUZZ_CHECK((a <= b) == !(a > b));
  if (a == b) FUZZ_CHECK(std::hash<UpdateVersion>{}(a) == std::hash<UpdateVersion>{}(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quorvelle::fuzz::asText(data, size);
  FUZZ_CHECK(!UpdateVersion::parse(std::nullopt).has_value());

  if (auto whole = UpdateVersion::parse(text)) checkOne(*whole);

  auto pieces = quorvelle::fuzz::splitAt(text, '\0');
  std::array<std::optional<UpdateVersion>, 3> parsed;
  for (size_t i = 0; i < parsed.size() && i < pieces.size(); ++i) {
    parsed[i] = UpdateVersion::parse(pieces[i]);
    if (parsed[i]) checkOne(*parsed[i]);
  }
  for (const auto& a : parsed) {
    for (const auto& b : parsed) {
      if (a && b) checkPair(*a, *b);
    }
  }
  const auto& [a, b, c] = parsed;
  if (a && b && c && *a <= *b && *b <= *c) FUZZ_CHECK(*a <= *c);
  return 0;
}
