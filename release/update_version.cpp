#include "quorvelle/release/update_version.h"

#include <vector>

#include "base/text.h"

namespace quorvelle {

std::optional<UpdateVersion> UpdateVersion::parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string trimmed = base::trimHorizontal(*text);
  if (trimmed.empty()) return std::nullopt;
  size_t cut = trimmed.find_first_of("+-");
  if (cut != std::string::npos) trimmed = base::trimHorizontal(std::string_view(trimmed).substr(0, cut));

  std::vector<std::string_view> pieces;
  std::string_view rest = trimmed;
  for (;;) {
    size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces.size() < 2 || pieces.size() > 4) return std::nullopt;

  int64_t values[4] = {-1, -1, -1, -1};
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty() || piece.size() > 10) return std::nullopt;
    int64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 2147483647) return std::nullopt;
    values[i] = value;
  }
  return UpdateVersion(values[0], values[1], values[2], values[3]);
}

std::string UpdateVersion::shown() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  if (revision > 0) return text + "." + std::to_string(build < 0 ? 0 : build) + "." + std::to_string(revision);
  if (build < 0) return text;
  return text + "." + std::to_string(build);
}

}  // namespace quorvelle
