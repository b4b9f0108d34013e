/*
 * Checks a command line against a Tool's table of commands and flags, prints help, and runs the
 * chosen command. dispatch looks up the first word and answers help requests before anything is
 * checked. checkFlags then validates the rest against that command's flags, and the command's run
 * reads its values through argument, need, arguments and present. Exit status is 0 for success or
 * help, 2 for an unknown command or a refused line, and 1 for anything else thrown.
 */
#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <set>

#include "cli/commands.h"
#include "base/errors.h"
#include "platform/files.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle::cli {

// Only the first occurrence of the flag counts: if it is the last word, the result is nothing even
// when a later occurrence has a value.
std::optional<std::string> argument(const Arguments& args, const std::string& flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 == args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

// Like argument, but an absent flag or value throws missing_argument naming the flag.
std::string need(const Arguments& args, const std::string& flag) {
  if (auto value = argument(args, flag)) return *value;
  throw UpdateError(UpdateErrorCode::missingArgument, flag);
}

// The index skips past each value, so a value spelled like the flag is not read as another
// occurrence. For example, {"cmd", "--a", "--a", "v"} yields only "--a", and a trailing flag with
// no value is dropped.
std::vector<std::string> arguments(const Arguments& args, const std::string& flag) {
  std::vector<std::string> values;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) values.push_back(args[++i]);
  }
  return values;
}

bool present(const Arguments& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

void printError(const std::string& message) {
  // One write, so that lines from concurrent writers never interleave inside a line.
  platform::writeStandardError(message + "\n");
}

namespace {

bool isHelpWord(const std::string& word) { return word == "--help" || word == "-h"; }

// A word that stands for a flag, never for a value: "--out --help" must not name a file "--help".
bool looksLikeFlag(const std::string& word) { return word.starts_with("--") || word == "-h"; }

const Flag* findFlag(const CommandInfo& command, const std::string& word) {
  for (const Flag& flag : command.flags) {
    if (flag.name == word) return &flag;
  }
  return nullptr;
}

// A command line that its table refuses; dispatch prints it with the command's help.
struct UsageError {
  std::string message;
};

// Starts at 1 because args[0] is the command word. In "--out --help", the help word sits in the
// value's place, so no help is shown, and checkFlags later refuses it as missing_value.
bool asksForHelp(const CommandInfo& command, const Arguments& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (isHelpWord(args[i])) return true;
    const Flag* flag = findFlag(command, args[i]);
    if (flag && !flag->value.empty()) ++i;  // the value's place, whatever stands there
  }
  return false;
}

// Throws UsageError or UpdateError "missing_argument" for what `command`'s table refuses.
void checkFlags(const CommandInfo& command, const Arguments& args) {
  // A helpOnly command skips every check, including required flags.
  if (command.check == FlagCheck::helpOnly) return;
  std::set<std::string> seen;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    const Flag* flag = findFlag(command, word);
    if (!flag) {
      // Any word not in the table is refused, so a checked command takes no positional words.
      throw UsageError{word.starts_with("-") ? "unknown_flag: " + word : "unexpected_argument: " + word};
    }
    if (!seen.insert(word).second && !flag->repeatable) throw UsageError{"repeated_flag: " + word};
    if (flag->value.empty()) continue;
    bool last = i + 1 == args.size();
    if (last || looksLikeFlag(args[i + 1])) {
      throw UsageError{"missing_value: " + word +
                       (last ? std::string() : " is followed by the flag " + args[i + 1] + ", not by " + flag->value)};
    }
    ++i;
  }
  // Required flags are checked only after the whole line passes. Missing ones throw UpdateError
  // rather than UsageError, so dispatch prints no help text with them.
  for (const Flag& flag : command.flags) {
    if (flag.required && !seen.contains(flag.name)) throw UpdateError(UpdateErrorCode::missingArgument, flag.name);
  }
}

std::string usageLine(const Tool& tool, const CommandInfo& command) {
  std::string line = "usage: " + tool.name + " " + command.word;
  for (const Flag& flag : command.flags) {
    std::string text = flag.value.empty() ? flag.name : flag.name + " " + flag.value;
    line += " " + (flag.required ? text : "[" + text + "]") + (flag.repeatable ? "..." : "");
  }
  return line;
}

// Pads the left column to the widest entry plus two spaces. If the widest left text is 10
// characters, every description starts at column 12 after the indent.
std::string flagLines(const CommandInfo& command, const std::string& indent) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag& flag : command.flags) {
    rows.emplace_back(flag.value.empty() ? flag.name : flag.name + " " + flag.value, flag.meaning);
  }
  rows.emplace_back("-h, --help", "this help");
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += indent + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return text;
}

const std::string exitStatuses =
    "exit status: 0 done; 1 refused or failed (\"error: ...\" on standard error); 2 a command line not understood\n";

}  // namespace

std::string commandHelp(const Tool& tool, const CommandInfo& command) {
  return usageLine(tool, command) + "\n" + command.summary + "\n\n" + flagLines(command, "  ") + "\n" + exitStatuses;
}

std::string toolHelp(const Tool& tool) {
  std::string text = "usage: " + tool.name + " <command> [flags]; " + tool.name + " <command> --help for one command\n";
  for (const CommandInfo& command : tool.commands) {
    text += "\n" + usageLine(tool, command) + "\n  " + command.summary + "\n" + flagLines(command, "    ");
  }
  return text + "\n" + exitStatuses;
}

int dispatch(const Arguments& args, const Tool& tool) {
  if (args.empty()) {
    printError(tool.bareUsage);
    return 2;
  }
  auto find = [&](const std::string& word) -> const CommandInfo* {
    for (const CommandInfo& command : tool.commands) {
      if (command.word == word) return &command;
    }
    return nullptr;
  };
  const std::string& word = args[0];
  // "help" or a help word on its own prints the whole tool's help, while "help CMD" prints one
  // command's help.
  if (word == "help" || isHelpWord(word)) {
    if (word == "help" && args.size() > 1) {
      const CommandInfo* command = find(args[1]);
      if (!command) {
        printError("unknown command " + args[1]);
        return 2;
      }
      std::cout << commandHelp(tool, *command) << std::flush;
      return 0;
    }
    std::cout << toolHelp(tool) << std::flush;
    return 0;
  }
  const CommandInfo* command = find(word);
  if (!command) {
    printError("unknown command " + word);
    return 2;
  }
  // Help is answered before checkFlags, so "CMD --help" works without the command's required
  // flags.
  if (asksForHelp(*command, args)) {
    std::cout << commandHelp(tool, *command) << std::flush;
    return 0;
  }
  try {
    checkFlags(*command, args);
    return command->run(args);
  } catch (const UsageError& e) {
    std::string help = commandHelp(tool, *command);
    help.pop_back();  // printError ends the text with its own line feed
    printError("error: " + e.message + "\n" + help);
    return 2;
  } catch (const std::exception& e) {
    printError("error: " + base::describe(e));
    return 1;
  } catch (...) {
    printError("error: " + base::describe(std::current_exception()));
    return 1;
  }
}

}  // namespace quorvelle::cli
