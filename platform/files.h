// Files: whole-file and bounded reads, atomic whole-file writes, new files, removal, and small
// existence and permission tests.
// May block. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace quorvelle::platform {

// The file's bytes. Throws std::filesystem::filesystem_error.
std::string readFile(const std::filesystem::path& path);

// The rest of the open file `fd`, to its end. Throws filesystem_error naming `path`.
std::string readAll(int fd, const std::filesystem::path& path);

// The file at `path` opened for reading (links followed). Throws filesystem_error "cannot open".
UniqueFd openForReading(const std::filesystem::path& path);

// As openForReading, with the system told that the file is read once from start to end, so that
// it reads ahead harder. Throws filesystem_error "cannot open".
UniqueFd openForSequentialReading(const std::filesystem::path& path);

// What openNoFollow and openRegular (private_files.h) open a file for, combined with |; the
// system's own flags stay inside platform/.
enum OpenFlags : unsigned {
  openRead = 0,
  openWrite = 1u << 0,
  openCreate = 1u << 1,     // made with the given mode when nothing is there
  openExclusive = 1u << 2,  // with openCreate: fails when anything is there
  openAppend = 1u << 3,
  openTruncate = 1u << 4,
  openNonBlocking = 1u << 5,  // only the open of a FIFO cares
};

// The file at `path` opened as `flags` ask, close-on-exec and never through a link there. An
// invalid descriptor with errno set on failure, so that the caller words the error.
UniqueFd openNoFollow(const std::filesystem::path& path, unsigned flags, unsigned mode = 0644);

// A new empty file at `path` opened for writing with `mode`: whatever is there is removed first (a
// link itself, never what it points to), so no attribute of an old file carries over and nothing
// is written through a link. Throws filesystem_error "cannot create".
UniqueFd replaceWithNewFile(const std::filesystem::path& path, unsigned mode);

// A new file at `path` opened for writing with `mode`; never replaces anything and never follows a
// link there. Throws filesystem_error "cannot create".
UniqueFd createNewFile(const std::filesystem::path& path, unsigned mode);

// Reads `size` bytes into `buffer` unless the file ends first (short reads are retried); the
// number read. Throws filesystem_error "cannot read" naming `path`.
size_t readFully(int fd, char* buffer, size_t size, const std::filesystem::path& path);

// One read of at most `size` bytes, retried when interrupted: the count (0 at the end of the file),
// or -1 with errno set, so that the caller words the error.
std::ptrdiff_t readOnce(int fd, char* buffer, size_t size);

// The bytes of the file at `path`, at most `most` of them. `judgeSize` gets the file's size before
// anything is read and may throw to refuse it. Throws filesystem_error.
std::string readFileUpTo(const std::filesystem::path& path, size_t most, const std::function<void(int64_t size)>& judgeSize);

// Replaces `path` with `bytes` atomically: a reader sees the old or the new file, never a mixture.
// Missing parent folders are created first. The data is flushed to disk before the rename and the
// folder after it.
// Throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying short writes. Throws filesystem_error naming `path`.
void writeAll(int fd, const char* data, size_t size, const std::filesystem::path& path);

// Writes `text` to standard error in one write, so that lines of concurrent writers never mix;
// failures are ignored.
void writeStandardError(std::string_view text);

// Whether this process may write to, or execute, what `path` names (links followed), as the
// system's permission check answers; never throws.
bool mayWrite(const std::filesystem::path& path);
bool mayExecute(const std::filesystem::path& path);

// Whether a new file can be made at `path`: whatever is there is removed first, so the probe is
// never written through a link; the new file is made, closed and removed. Never throws.
bool canCreateFile(const std::filesystem::path& path);

// Removes the file (or link, never what it points to) at `path`; 0 or the errno. Never throws.
int removeFile(const std::filesystem::path& path);

// Whether anything (a dangling link included) exists at `path`; never throws.
bool itemExists(const std::filesystem::path& path);

// Removes `path` with everything inside it, ignoring every failure.
void removeQuietly(const std::filesystem::path& path);

}  // namespace quorvelle::platform
