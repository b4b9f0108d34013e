// Files: whole-file and bounded reads, atomic whole-file writes, new files, removal, and small
// existence and permission tests.
// May block. Thread-safe: no shared state.
#pragma once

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

// A new file at `path` opened for writing with `mode`; never replaces anything and never follows a
// link there. Throws filesystem_error "cannot create".
UniqueFd createNewFile(const std::filesystem::path& path, unsigned mode);

// Reads `size` bytes into `buffer` unless the file ends first (short reads are retried); the
// number read. Throws filesystem_error "cannot read" naming `path`.
size_t readFully(int fd, char* buffer, size_t size, const std::filesystem::path& path);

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
