// Folders and files that only this user controls: the work folder lives beside the bundle, which
// may sit in a folder other accounts can write to, so nothing in it is trusted by its name alone.
// Thread-safe: no shared state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace quorvelle::platform {

enum class FolderTrust { ok, notFolder, foreignOwner, openToOthers };

// Creates `folder` with mode 700 when nothing is at its place (its parent must exist), then judges
// what is there without following a link: a folder owned by this process's user that neither group
// nor others can write to is ok. Throws std::filesystem::filesystem_error when it can neither be
// created nor examined.
FolderTrust makePrivateFolder(const std::filesystem::path& folder);

// Opens the regular file at `path` without following a link there and without blocking on a FIFO;
// `flags` as for openNoFollow (files.h). Anything but a regular file fails with ELOOP (a link) or
// EINVAL. Returns an invalid descriptor with errno set on failure.
UniqueFd openRegular(const std::filesystem::path& path, unsigned flags, mode_t mode = 0600);

// The bytes of the regular file at `path`, opened as openRegular does. Throws filesystem_error.
std::string readRegularFile(const std::filesystem::path& path);

// Creates `path` with mode 600 and writes `bytes`, flushed to disk; an existing file is never
// replaced, so a key cannot be lost by writing it twice. Throws filesystem_error; nothing is left
// at `path` after a failure.
void writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvelle::platform
