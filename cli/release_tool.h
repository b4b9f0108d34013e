// QuorvelleRelease, the release engineer's tool for the steps the helper tool leaves out: making a
// signing key, signing a release folder's manifest as latest.json, stamping a bundle's channel, and
// a verify that explains what it finds.
// Runs on the command worker of cli/entry.h.
#pragma once

#include "cli/commands.h"

namespace quorvelle::cli {

// QuorvelleRelease's commands, every flag refused unless its table holds it (FlagCheck::strict).
const Tool& releaseTool();
// Dispatches `args` to releaseTool; never throws.
int runRelease(const Arguments& args);

// keygen --out KEY.pem
int keygen(const Arguments& args);
// sign --key KEY.pem [--key KEY.pem]... --root ROOT --version V [--allow-older] [--notes LANG=FILE]...
// [--mandatory] [--min-version V] [--patches-back N] [--rollout-days N] [--channel NAME]
// [--min-system-version V] [--keys KEYS.json] [--allow-untrusted-key]: every key signs, the first
// the envelope's keyId/signature pair and the others its "signatures"; sets the notes, mandatory,
// minVersion, rollout and minSystemVersion in manifest-V.json, stamps `issued` with the signing
// time (or just after the published stamp, when that is later) and replaces latest.json, unless a
// key is not among the apps' trusted keys ("key_untrusted", releasing/trust_list.h; each signing key
// must be), the store lacks a file of the release ("store_file_missing", "store_file_wrong") or
// holds a bad copy, or the release is older than the one published ("version_older";
// --allow-older pulls one back). A bad patch in the store is reported on standard error and
// skipped. Before manifest-V.json and latest.json, it writes the store patches (releasing/store_patch.h)
// from the N newest earlier releases of the folder (default 3). Holds the folder's lock file
// throughout, waiting for another sign. Bad notes, a bad --min-version or --patches-back are
// refused before anything is written.
int sign(const Arguments& args);
// verify --root ROOT [--keys KEYS.json] [--channel NAME]: QuorvelleUpdater verify's check, with a
// line on standard output for each step that passes and an explained error for the first fault.
int releaseVerify(const Arguments& args);
// keys --file KEYS.json [--add KEY.pem]... [--add-public ENTRY]... [--retire ID]...: adds and
// retires keys of a trusted-keys file and prints the ids it then trusts, one a line. Refuses an
// unreadable file ("keys_unreadable"), an id it does not hold ("key_unknown") and leaving no key
// ("keys_empty"); nothing is written then.
int keys(const Arguments& args);
// channel --app APP --product P [--source URL]: refuses a product or source the channel would not
// accept, and a product other than this build's.
int channel(const Arguments& args);
// verify --url URL [...]: verifyUrl (cli/publish_command.h); any other verify: releaseVerify.
int verifyCommand(const Arguments& args);

}  // namespace quorvelle::cli
