// QuorvelleRelease publish: copies a signed release folder to an S3-compatible object store, in
// the order that keeps the site whole at every moment, and QuorvelleRelease verify --url: checks a
// published site as a client reads it.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace quorvelle::cli {

// The headers every object of a release site carries, also what verify --url expects.
inline constexpr const char* storeCacheControl = "public, max-age=31536000, immutable";
inline constexpr const char* latestCacheControl = "no-cache";

// publish --root ROOT --endpoint URL --bucket B [--prefix P] [--channel NAME] [--keys KEYS]
// [--credentials FILE] [--region R] [--part-mib N] [--take-over-lock]:
// 1. checks the local release (as verify --root) and reads what the store offers now;
// 2. puts every store file of the release the store lacks or holds wrong, then its .br/.gz copies
//    and the patches to its files, reading each object back (size, SHA-256, headers) before the
//    next phase;
// 3. takes the folder's lock object, reads latest.json again and replaces it only if it is still
//    what step 1 read, reads it back and gives the lock up. A run that fails or is stopped by SIGINT
//    or SIGTERM gives it up too; one killed outright leaves it for --take-over-lock (or 30 minutes).
// Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or the --credentials file.
int publish(const Arguments& args);

// verify --url URL [--channel NAME] [--keys KEYS]: latest.json at URL/<folder>/latest.json
// opened against the keys; every store file, copy and patch of the release fetched as a client
// fetches it and checked by size and SHA-256; the cache headers and the encodings offered. Prints
// one line per fault and returns 1 when there is any, else the release summary and 0.
int verifyUrl(const Arguments& args);

}  // namespace quorvelle::cli
