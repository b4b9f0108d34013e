// The apply command's flag reading on an argument list cut from the input at NUL bytes: argument
// returns the element after the first exact occurrence of a flag, need agrees with it or raises
// "missing_argument" naming the flag, and parsePid accepts exactly the strict 32-bit decimal
// grammar with the value it spells.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/apply_command.h"
#include "cli/commands.h"
#include "fuzz/fuzz_support.h"
#include "quorvelle/release/update_error.h"

using quorvelle::UpdateError;
namespace cli = quorvelle::cli;

namespace {

std::optional<std::string> expectedValue(const cli::Arguments& args, const std::string& flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  }
  return std::nullopt;
}

void checkFlag(const cli::Arguments& args, const std::string& flag) {
  std::optional<std::string> expected = expectedValue(args, flag);
  FUZZ_CHECK(cli::argument(args, flag) == expected);
  try {
    std::string value = cli::need(args, flag);
    FUZZ_CHECK(expected && value == *expected);
  } catch (const UpdateError& error) {
    FUZZ_CHECK(!expected);
    FUZZ_CHECK(error.code() == "missing_argument" && error.detail() == flag);
  }
}

// The pid grammar written out once more: an optional sign, then 1 or more ASCII digits, in range.
std::optional<int32_t> pidByRule(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  size_t first = text.find_first_not_of('0');
  std::string_view digits = first == std::string_view::npos ? std::string_view() : text.substr(first);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (digits.size() > 10) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : digits) magnitude = magnitude * 10 + (c - '0');
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cli::Arguments args = quorvelle::fuzz::splitAt(quorvelle::fuzz::asText(data, size), '\0');

  for (const char* flag : {"--live", "--pid", "--version", "--args", "apply", ""}) checkFlag(args, flag);
  checkFlag(args, args.front());
  checkFlag(args, args.back());

  for (const auto& element : args) {
    std::optional<int32_t> pid = cli::parsePid(element);
    FUZZ_CHECK(pid == pidByRule(element));
  }
  if (auto pidText = cli::argument(args, "--pid")) {
    FUZZ_CHECK(cli::parsePid(*pidText) == pidByRule(*pidText));
  }
  return 0;
}
