#include <unistd.h>

#include <cerrno>
#include <exception>

#include "cli/commands.h"
#include "platform/errors.h"
#include "release/update_error.h"

namespace quorvelle::cli {

std::optional<std::string> argument(const Arguments& args, const std::string& flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 == args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

std::string need(const Arguments& args, const std::string& flag) {
  if (auto value = argument(args, flag)) return *value;
  throw UpdateError("missing_argument", flag);
}

void printError(const std::string& message) {
  // One write, so that lines from concurrent writers never interleave inside a line.
  std::string line = message + "\n";
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

int dispatch(const Arguments& args, const std::string& usage,
             std::initializer_list<std::pair<const char*, Command>> commands) {
  if (args.empty()) {
    printError(usage);
    return 2;
  }
  const std::string& word = args[0];
  for (const auto& [name, command] : commands) {
    if (word != name) continue;
    try {
      return command(args);
    } catch (const std::exception& e) {
      printError("error: " + platform::describe(e));
      return 1;
    } catch (...) {
      printError("error: " + platform::describe(std::current_exception()));
      return 1;
    }
  }
  printError("unknown command " + word);
  return 2;
}

}  // namespace quorvelle::cli
