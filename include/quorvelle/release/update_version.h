// A four-part release version. -1 marks an absent third or fourth part, so 1.2 and 1.2.0 differ
// and 1.2 < 1.2.0 < 1.2.0.1 < 1.2.1.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle {

struct UpdateVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t build = -1;
  int64_t revision = -1;

  constexpr UpdateVersion(int64_t major_, int64_t minor_, int64_t build_ = -1, int64_t revision_ = -1)
      : major(major_), minor(minor_), build(build_), revision(revision_) {}

  // Nothing when the text is absent or not a version. A suffix from the first "+" or "-" on is
  // ignored; blanks (Unicode horizontal space) around the text are trimmed, line breaks are not.
  static std::optional<UpdateVersion> parse(std::optional<std::string_view> text);

  // Display form: a zero or absent revision is never shown.
  std::string shown() const;
  std::string description() const { return shown(); }

  friend constexpr bool operator==(const UpdateVersion&, const UpdateVersion&) = default;
  friend constexpr std::strong_ordering operator<=>(const UpdateVersion&, const UpdateVersion&) = default;
};

}  // namespace quorvelle

template <>
struct std::hash<quorvelle::UpdateVersion> {
  size_t operator()(const quorvelle::UpdateVersion& v) const noexcept {
    size_t h = 0;
    for (int64_t part : {v.major, v.minor, v.build, v.revision}) h = h * 1000003u ^ std::hash<int64_t>{}(part);
    return h;
  }
};
