// verify --url (declared with publish in cli/publish_command.h) with the transport's limits given,
// for callers that cannot wait out the command's own.
#pragma once

#include "cli/commands.h"
#include "quorvelle/client/http_session.h"

namespace quorvelle::cli {

// The limits verify --url reads a site with: a client's, except that latest.json must come whole
// within totalTimeout (60 s). Store objects have no total limit, only the low-speed check, and are
// read no further than their signed size.
HttpSettings verifyUrlSettings();

// verifyUrl with `settings` instead of verifyUrlSettings(); --ca-file still sets extraCAFile.
int verifyUrl(const Arguments& args, HttpSettings settings);

}  // namespace quorvelle::cli
