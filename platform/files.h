// Whole-file reads and atomic whole-file writes, and small existence tests.
// May block. Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvelle::platform {

// The file's bytes. Throws std::filesystem::filesystem_error.
std::string readFile(const std::filesystem::path& path);

// The rest of the open file `fd`, to its end. Throws filesystem_error naming `path`.
std::string readAll(int fd, const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically: a reader sees the old or the new file, never a mixture.
// Missing parent folders are created first. The data is flushed to disk before the rename and the
// folder after it.
// Throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to `fd`, retrying short writes. Throws filesystem_error naming `path`.
void writeAll(int fd, const char* data, size_t size, const std::filesystem::path& path);

// Whether anything (a dangling link included) exists at `path`; never throws.
bool itemExists(const std::filesystem::path& path);

// Removes `path` with everything inside it, ignoring every failure.
void removeQuietly(const std::filesystem::path& path);

}  // namespace quorvelle::platform
