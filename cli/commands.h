// The helper tool's commands and the small functions every command uses to read its flags and
// report errors. Commands run on the tool's single command worker and may block it.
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
// Writes `message` and a line feed to standard error in one write.
void printError(const std::string& message);

// Dispatches `args` (the process arguments without the program path); never throws.
int run(const Arguments& args);

int apply(const Arguments& args);
int manifest(const Arguments& args);
int verify(const Arguments& args);

}  // namespace quorvelle::cli
