/*
 * Builds the QuorvelleUpdater command table once and passes process arguments to the shared
 * dispatch with it. Each of apply, manifest and verify is listed with its function, help summary
 * and flag rows. All three use helpOnly checking, so dispatch only serves help and reports a
 * missing required flag, and each command then reads its own flags with argument and need.
 */
#include "cli/commands.h"

#include "quorvelle/location/update_channel.h"

namespace quorvelle::cli {

const Tool& updaterTool() {
  // A function-local static declared before tool, so it is initialised first and the summaries
  // below can concatenate it.
  static const std::string product = UpdateChannel::macProduct;
  // Built on first call and returned by reference, so dispatch and help share the same rows; the
  // trailing true marks a flag required, so apply cannot run without --live, --pid and --version.
  static const Tool tool{
      "QuorvelleUpdater",
      "usage: apply | manifest | verify (see main)",
      {
          {"apply", apply,
           "Installs the staged release over the live bundle and starts it; the app starts this, and every step goes "
           "to update.log.",
           FlagCheck::helpOnly,
           {
               {"--live", "APP", "the installed bundle to replace", true},
               {"--pid", "PID", "the app's process; the bundles are swapped once it has ended", true},
               {"--version", "V", "the staged version to install", true},
               {"--args", "ARGS", "the arguments for the new version, as the app encodes them"},
               {"--ready-timeout", "SECONDS", "how long the new version has to report that it is up (90)"},
               {"--move-timeout", "SECONDS", "how long a move of a bundle is retried (60)"},
               {"--quiet", "", "the app quit: judge the new version in health-check mode and start nothing afterwards"},
           }},
          {"manifest", manifest,
           "Adds the bundle's files to the store ROOT/" + product + "/files and writes the unsigned ROOT/" + product +
               "/manifest-V.json.",
           FlagCheck::helpOnly,
           {
               {"--app", "APP", "the finished bundle, with its channel for " + product, true},
               {"--version", "V", "the version the bundle's Info.plist states", true},
               {"--out", "ROOT", "the release folder", true},
               {"--channel", "NAME", "the release channel (ROOT/" + product + "-NAME); default stable"},
           }},
          {"verify", verify,
           "Checks a release folder as a client sees it: ROOT/" + product +
               "/latest.json, its signature and every store file; prints a summary.",
           FlagCheck::helpOnly,
           {
               {"--root", "ROOT", "the release folder", true},
               {"--keys", "KEYS.json", "the keys to check the signature with (default: this build's trusted keys)"},
               {"--channel", "NAME", "the release channel (ROOT/" + product + "-NAME); default stable"},
           }},
      }};
  return tool;
}

// The function main hands to runOnWorker; dispatch never throws, so its status becomes the exit
// status.
int run(const Arguments& args) { return dispatch(args, updaterTool()); }

}  // namespace quorvelle::cli
