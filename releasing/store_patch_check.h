// Checking the binary patches of the content store (releasing/store_patch.h makes them): each is
// decoded as a client decodes it. Apart from the makers, so that the commands that only read a
// store (the helper's verify) carry no patch maker. May block; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mapped_file.h"
#include "releasing/store_compress.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

// The new and old SHA-256 a patch's store name states; nothing for any other name.
std::optional<std::pair<std::string, std::string>> parsePatchName(std::string_view name);

// The window log that covers a match from the end of `to` back to the start of `from`, bounded by
// what zstd allows: the largest window a patch of these sizes needs, and so the most a reader
// should allow it.
int patchWindowLog(int64_t fromSize, int64_t toSize);

// What `patch` gives applied to `from`: nothing unless it is exactly one zstd frame that declares
// `size` bytes, asks for no larger window than patchWindowLog and decodes to that many bytes, or a
// patch of the approximate form that a client accepts.
std::optional<DecodedCopy> applyPatch(std::string_view patch, std::string_view from, int64_t size);

// What reviewStorePatches finds among the patches present in a store.
struct StorePatchReview {
  size_t good = 0;                  // each applying to its old content
  std::vector<UpdateError> faults;  // one for each bad patch, in name order
};

// Checks every patch present in `store` (files/*.from-*, hidden temporaries aside), in name order,
// and returns what is wrong with each bad one: "patch_orphaned" (detail: the patch's name and the
// content it lacks) when the store does not hold its old content with that SHA-256 or its new
// content at all, as regular files, and "hash_mismatch" (detail: the patch's name) when it is not a
// regular file (a link is never followed), does not apply or gives other bytes. Each is decoded
// as a client decodes it, streamed, into a file without a name in the temporary folder; the store
// is only read. Throws the errors of listing the store and of reading a patch.
StorePatchReview reviewStorePatches(const std::filesystem::path& store);

// Throws the first fault reviewStorePatches finds; returns how many patches it checked.
size_t checkStorePatches(const std::filesystem::path& store);

// The old content `sha256` of a patch in `store`, mapped; nothing when the store lacks it as a
// regular file (a link is never followed, a pipe never waited on) or holds other bytes. What is
// hashed is what a patch is made or checked against.
std::optional<platform::MappedFile> mapStoreBase(const std::filesystem::path& store, const std::string& sha256);

// What the patch read from `patch` (named `file`) gives applied to `from`, decoded as a client
// decodes it and streamed into a nameless file in `scratch`; nothing when it does not decode to
// `size` bytes.
std::optional<DecodedCopy> applyPatchFile(int patch, const std::filesystem::path& file, const platform::MappedFile& from,
                                          int64_t size, const std::filesystem::path& scratch);

}  // namespace quorvelle
