#include "cli/commands.h"

#include <exception>

#include "platform/errors.h"

namespace quorvelle::cli {

int run(const Arguments& args) {
  if (args.empty()) {
    printError("usage: apply | manifest | verify (see main)");
    return 2;
  }
  const std::string& word = args[0];
  try {
    if (word == "apply") return apply(args);
    if (word == "manifest") return manifest(args);
    if (word == "verify") return verify(args);
  } catch (const std::exception& e) {
    printError("error: " + platform::describe(e));
    return 1;
  } catch (...) {
    printError("error: " + platform::describe(std::current_exception()));
    return 1;
  }
  printError("unknown command " + word);
  return 2;
}

}  // namespace quorvelle::cli
