#include "cli/content_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "release/update_error.h"
#include "release/update_files.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

// Without this a crash soon after the rename could leave the final name over missing data, and
// every later run would skip it.
void flushData(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) platform::throwErrno(errno, "cannot open", file);
  if (::fdatasync(fd.get()) != 0) platform::throwErrno(errno, "cannot flush", file);
}

}  // namespace

void addToStore(const fs::path& source, const fs::path& store, const UpdateFile& file) {
  fs::path target = store / file.sha256;
  fs::path temporary = store / ("." + file.sha256 + ".tmp-" + platform::randomUuid());
  try {
    if (UpdateFiles::copyData(source, temporary) != file.sha256) throw UpdateError("hash_mismatch", file.path);
    flushData(temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) platform::throwErrno(errno, "cannot rename", target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace quorvelle::cli
