/*
 * Validates, compares and extracts dotted numeric versions of up to four parts.
 */
#include "release/system_version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quorvelle::SystemVersion {

namespace {

constexpr size_t maxParts = 4;
// Nine digits keep each part below 10^9, so numbers() cannot overflow int64_t.
constexpr size_t maxDigits = 9;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects text that isValid accepts; it checks nothing itself.
std::vector<int64_t> numbers(std::string_view text) {
  std::vector<int64_t> result;
  int64_t value = 0;
  for (char c : text) {
    if (c == '.') {
      result.push_back(value);
      value = 0;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  result.push_back(value);
  return result;
}

}  // namespace

bool isValid(std::string_view text) {
  size_t parts = 1, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++parts > maxParts) return false;
      digits = 0;
    } else if (!isDigit(c) || ++digits > maxDigits) {
      return false;
    }
  }
  return digits > 0;
}

int compare(std::string_view a, std::string_view b) {
  std::vector<int64_t> x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0".
    int64_t left = i < x.size() ? x[i] : 0, right = i < y.size() ? y[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

std::string leading(std::string_view text) {
  // The longest prefix of digits and dots, cut back to what is valid.
  size_t end = 0;
  while (end < text.size() && (isDigit(text[end]) || text[end] == '.')) ++end;
  std::string_view prefix = text.substr(0, end);
  while (!prefix.empty() && !isValid(prefix)) {
    size_t dot = prefix.rfind('.');
    if (dot == std::string_view::npos) return "";
    prefix = prefix.substr(0, dot);
  }
  return std::string(prefix);
}

}  // namespace quorvelle::SystemVersion
