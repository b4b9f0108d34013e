// The helper tool's commands and what the commands of both tools share: the table of a command's
// flags, from which its command line is checked and its help is written, the dispatch, and small
// readers of flag values. Commands run on the tool's single command worker and may block it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvelle::cli {

using Arguments = std::vector<std::string>;  // element 0 is the command word

// The value after the first occurrence of `flag`, whatever it is; nothing when the flag is absent
// or last.
std::optional<std::string> argument(const Arguments& args, const std::string& flag);
// argument, or UpdateError "missing_argument" with the flag as detail.
std::string need(const Arguments& args, const std::string& flag);
// Every value of a repeatable flag, in order, and whether a flag is given. Exact only on a command
// line that dispatch has checked against a table, where no value can be taken for a flag.
std::vector<std::string> arguments(const Arguments& args, const std::string& flag);
bool present(const Arguments& args, const std::string& flag);
// Writes `message` and a line feed to standard error in one write.
void printError(const std::string& message);

using Command = int (*)(const Arguments& args);

// One row of a command's flag table.
struct Flag {
  std::string name;     // "--out"
  std::string value;    // the value's name in help ("KEY.pem"); empty: the flag takes no value
  std::string meaning;  // one line of help
  bool required = false;
  bool repeatable = false;
};

// What dispatch checks of a command line before the command runs. Help is given in every mode.
enum class FlagCheck {
  // Nothing: the command reads its flags itself with argument and need, whose rules scripts rely
  // on (the first occurrence wins; the word after a flag is its value, whatever it is; flags the
  // command does not know are ignored). For the helper tool's commands: the app writes apply's
  // command line, and an app of another version may pass flags this helper does not know.
  helpOnly,
  // Unknown flags, a flag given twice that is not repeatable, stray words and a flag without its
  // value (or with a flag in its place) are usage errors (status 2).
  strict,
};

struct CommandInfo {
  std::string word;
  Command run;
  std::string summary;  // one line
  FlagCheck check;
  std::vector<Flag> flags;
};

struct Tool {
  std::string name;       // the program's name in help
  std::string bareUsage;  // printed with status 2 when no command word is given
  std::vector<CommandInfo> commands;
};

// Runs the command named by element 0 of `args`. Never throws.
// - No word: `bareUsage` on standard error, 2. "help", "--help" or "-h": the tool's help on
//   standard output, 0 ("help WORD": that command's help). Any other word the tool lacks:
//   "unknown command WORD", 2.
// - "--help" or "-h" among the command's words, except in the place of a flag's value: the
//   command's help on standard output, 0.
// - A command line its table refuses: "error: " and why, then the command's help, on standard
//   error, 2. A required flag missing: "error: missing_argument: FLAG", 1, the first in table order.
// - Otherwise the command's status, or "error: " and the error's description and 1 when it throws.
int dispatch(const Arguments& args, const Tool& tool);

// The help dispatch prints: every command with its usage line, summary and flags; one command's.
std::string toolHelp(const Tool& tool);
std::string commandHelp(const Tool& tool, const CommandInfo& command);

// QuorvelleUpdater's commands.
const Tool& updaterTool();
// Dispatches `args` (the process arguments without the program path) to updaterTool; never throws.
int run(const Arguments& args);

int apply(const Arguments& args);
int manifest(const Arguments& args);
int verify(const Arguments& args);

}  // namespace quorvelle::cli
