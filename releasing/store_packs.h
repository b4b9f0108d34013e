// Packs of a release's small files (UpdatePack): made by `manifest` from the store's checked
// copies of the members, stored like any content (named by their SHA-256, with their compressed
// copies), and checked by both verify commands and by sign. Each small file sent alone loses the
// context of its neighbours, and costs a request; a pack compressed whole is close to what one
// archive of the same files sends. The members stay in the store for clients that do not read
// packs. May block; one thread each, the pack compression on several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// Files below this size go into packs: every file that is not a large body to the client. On this
// machine's libraries and data (bench/pack_bytes_bench), a 26 MiB bundle's store copies are 1.05
// times a tar.zst of it; packed below 256 KiB they are 1.02, below 1 MiB 1.00 in packs of 16 MiB
// and 1.02 in packs of 4 MiB: a pack's context is what its neighbours give it.
inline constexpr int64_t packedBelow = 1024 * 1024;
// A pack's members add up to at most this many bytes, so that brotli's largest window (16 MiB)
// sees the whole pack. The trade: each pack is compressed on one core, at quality 10 about
// 0.6 MB/s here, so `manifest` of a 23 MiB bundle of small files took 43 s with packs of 16 MiB,
// 28 s with 8 MiB and 14 s without packs; a first install over 20 Mbit/s was 1.00 times the
// tar.zst with 16 MiB, 1.04 with 8 MiB and 1.08 without.
inline constexpr int64_t packBytes = 16 * 1024 * 1024;

// The packs for `files`: the files below packedBelow, in manifest order, cut into runs of at most
// packBytes. Sizes and members only; the SHA-256 is left empty. None for fewer than two such files.
std::vector<UpdatePack> planPacks(const std::vector<UpdateFile>& files);

// Sets release.packs to planPacks of its files and writes every pack the store lacks (with its
// compressed copies), built from the members' store files, which must be there already and are
// checked as they are read ("hash_mismatch", detail: the member's path). Uses `workers` threads.
// A pack becomes visible in the store only once it and its copies are complete and flushed.
// Throws the platform's file errors.
void writeStorePacks(const std::filesystem::path& store, UpdateManifest& release, size_t workers);

// What checkPacks found: the packs of the release that check, their compressed copies, and the
// first one that does not, as the text of a verify line ("files/<sha256> (pack 2 of 3) ...").
struct PackCheck {
  size_t packs = 0;
  size_t copies = 0;
  size_t members = 0;
  std::optional<std::string> fault;
  bool missing = false;  // the fault is a pack that is not in the store
};

// Checks every pack of `release` in order: sound (UpdateManifest::packIsSound), a regular store
// file of its size and SHA-256, each member's bytes within it its file's SHA-256, and every .br or
// .gz copy present decoding to the pack. Stops at the first fault. Reads only; throws the read
// errors.
PackCheck checkPacks(const std::filesystem::path& store, const UpdateManifest& release);

// The fault of a pack that UpdateManifest::packIsSound refuses, `which` being "pack 2 of 3".
std::string unsoundPackFault(const std::string& which);

// The release tool's error for a pack fault: "store_file_missing" or "store_file_wrong" with the
// fault's text.
UpdateError packFaultError(const PackCheck& check);

}  // namespace quorvelle
