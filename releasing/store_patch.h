// Binary patches in the content store: files/<new>.from-<old> turns the content <old>, which a
// client may hold already, into <new>. A patch is either one zstd frame compressed with the old
// content as its reference prefix, exactly what `zstd --patch-from=OLD NEW -o PATCH` writes,
// declaring the new size, with a window no larger than old and new together (what clients accept),
// or of the approximate form (releasing/store_patch_approx.h), where that is clearly smaller. Like the .br and
// .gz copies, a patch is only ever a smaller way to send a plain store file, which always stays.
// makePatch and applyPatch take whole contents in memory; the store's own patches are made and
// checked from mapped contents, streamed, so that memory does not grow with file size. May block;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "releasing/store_compress.h"
#include "releasing/store_patch_check.h"
#include "release/store_names.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {
class UpdateKeys;
class UpdateSigner;

// What follows the name of a record that a patch did not pay, files/<sha256 of the patch's name>.unpaid:
// no client asks for it, and it holds the patch's name and the most bytes it was allowed, signed
// by the release key, so that a record some other hand put there is ignored.
inline constexpr std::string_view unpaidSuffix = ".unpaid";

// The store name of the record that the patch from `from` to `to` did not pay.
std::string unpaidRecordName(const std::string& to, const std::string& from);

// Whether the store holds a record, signed by `keyId` among `keys`, that the patch from `from` to
// `to` did not fit in `limit` bytes or more. Anything else there (no record, another key, other
// content, a link, which is never followed, or anything but a regular file) is no record. Reads
// only; never throws for what the record holds.
bool recordedUnpaid(const std::filesystem::path& store, const std::string& to, const std::string& from, int64_t limit,
                    const UpdateKeys& keys, const std::string& keyId);

// Records, signed by `signer`, that the patch from `from` to `to` did not fit in `limit` bytes.
void recordUnpaid(const std::filesystem::path& store, const std::string& to, const std::string& from, int64_t limit,
                  const UpdateSigner& signer);

// The zstd level a patch from `fromSize` to `toSize` bytes is made at: 19 up to 64 MiB of both
// together, 9 above, where level 19's single-core indexing of the old content would take minutes.
int patchLevel(int64_t fromSize, int64_t toSize);

// The patch from `from` to `to` (patchLevel, long-distance matching), or nothing when it would be
// larger than `limit` bytes or the two are too large for one window.
std::optional<std::string> makePatch(std::string_view from, std::string_view to, size_t limit);

// Writes the patches worth offering for `release` into `store`: for each file of at least
// patchMinimumSize bytes whose path holds other content in one of `previous`, a patch from that
// content where the store has it (regular files only, links never followed) and the patch is at most 3/4 of the smallest of the plain file and its .br and .gz copies.
// Both forms are made at once; the approximate form is written where it is at most 90 % of the
// zstd form, else the zstd form. A patch
// already in the store is left as it is. Each is checked by applying it before it is written
// (temporary name, flushed, renamed). A patch that does not pay is recorded (recordUnpaid, signed by
// `signer`; a record that cannot be written is left out) and not made again while the record
// holds for its allowance. Returns the store names written; throws the platform's file errors, having written only whole, checked patches.
std::vector<std::string> writeStorePatches(const std::filesystem::path& store, const UpdateManifest& release,
                                           const std::vector<UpdateManifest>& previous, const UpdateSigner& signer);

}  // namespace quorvelle
