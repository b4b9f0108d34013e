// The one place that looks at a folder tree and at file contents: listing sorted by UTF-16 code
// units, streamed SHA-256 in 1 MiB chunks, copy-while-hashing, lower-case hexadecimal.
// Stateless; every function may run on any thread at the same time as any other.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::UpdateFiles {

enum class Kind { file, directory, link, other };

struct Item {
  std::string path;  // relative, components joined by "/"
  Kind kind = Kind::other;
  int64_t size = 0;
  int64_t mode = 0;  // permission bits, e.g. 0755

  friend bool operator==(const Item&, const Item&) = default;
};

inline constexpr size_t chunkSize = 1048576;

// Every item below `folder` (links not followed, hidden names included), sorted by path in UTF-16
// code unit order. Throws UpdateError "staged_missing" (detail: the folder's path) when `folder`
// is not a directory; other failures are the platform's file errors.
std::vector<Item> list(const std::filesystem::path& folder);

// SHA-256 of the file's content, lower-case hex. Throws the platform's file errors.
std::string hash(const std::filesystem::path& file);

// Copies `from` to `to` (replacing `to`, default permissions) and returns the SHA-256 of the
// bytes copied. May leave a partial `to` when it throws.
std::string copyData(const std::filesystem::path& from, const std::filesystem::path& to);

std::string hex(std::string_view bytes);

// What hashing one file of hashInOrder gave: its digest, its read error, or neither when it was
// skipped because an earlier file already had a problem.
struct HashOutcome {
  std::string sha256;
  std::exception_ptr failure;
};

// Hashes `folder`/paths[i] for every i on up to `workers` threads (started and joined here) and
// gives the outcomes in the same order. A file is a problem when it cannot be read or when
// `isProblem(i, sha256)` says so. Files after the first problem found so far are skipped, so the
// caller, going through the outcomes in order, meets the same first problem a walk in order would.
std::vector<HashOutcome> hashInOrder(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                                     unsigned workers,
                                     const std::function<bool(size_t, const std::string&)>& isProblem = {});

// Threads for hashing a whole bundle: enough to keep several disks or cores busy, and a few
// more than one even on a single core, where reads and hashing overlap.
unsigned hashWorkers();

}  // namespace quorvelle::UpdateFiles
