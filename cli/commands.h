// The helper tool's commands and the small functions every command uses to read its flags and
// report errors. Commands run on the tool's single command worker and may block it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvelle::cli {

using Arguments = std::vector<std::string>;  // element 0 is the command word

// The value after the first occurrence of `flag`, whatever it is; nothing when the flag is absent
// or last.
std::optional<std::string> argument(const Arguments& args, const std::string& flag);
// argument, or UpdateError "missing_argument" with the flag as detail.
std::string need(const Arguments& args, const std::string& flag);
// Writes `message` and a line feed to standard error in one write.
void printError(const std::string& message);

using Command = int (*)(const Arguments& args);

// Runs the command named by element 0 of `args`: `usage` and status 2 without a word, "unknown
// command " and 2 for a word not in `commands`, "error: " and the error's text and 1 when the
// command throws; otherwise the command's own status. Never throws.
int dispatch(const Arguments& args, const std::string& usage,
             std::initializer_list<std::pair<const char*, Command>> commands);

// Dispatches `args` (the process arguments without the program path); never throws.
int run(const Arguments& args);

int apply(const Arguments& args);
int manifest(const Arguments& args);
int verify(const Arguments& args);

}  // namespace quorvelle::cli
