// QuorvelleRelease, the release engineer's tool for the steps the helper tool leaves out: making a
// signing key, signing a release folder's manifest as latest.json, and stamping a bundle's channel.
// Runs on the command worker of cli/entry.h.
#pragma once

#include "cli/commands.h"

namespace quorvelle::cli {

// Dispatches like run: usage and unknown words give 2, a thrown error "error: …" and 1.
int runRelease(const Arguments& args);

// keygen --out KEY.pem
int keygen(const Arguments& args);
// sign --key KEY.pem --root ROOT --version V [--allow-older]: stamps `issued` with the signing
// time and replaces latest.json, unless the store lacks a file of the release (1, as verify says)
// or the release is older than the one published ("version_older"; --allow-older pulls one back).
int sign(const Arguments& args);
// channel --app APP --product P [--source URL]
int channel(const Arguments& args);

}  // namespace quorvelle::cli
