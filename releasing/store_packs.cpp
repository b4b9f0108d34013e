/*
 * Groups a release's small files into packs, writes each pack into the content store, and checks
 * packs already in the store. planPacks picks members by file index. writeStorePacks joins each
 * pack's members from the store into a temporary file, hashing each member and the whole, and adds
 * it to a ContentStoreBatch that is published once all packs are written. checkPacks reads a
 * stored pack back in the same member order and checks its size, its whole hash, each member's
 * hash and any compressed copies. A pack is its members' bytes back to back in listed order, so
 * the writer and the checker must agree on that order.
 */
#include "releasing/store_packs.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/errors.h"
#include "base/ordered_work.h"
#include "base/sha256.h"
#include "releasing/content_store.h"
#include "releasing/release_folder.h"
#include "releasing/store_compress.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"
#include "release/release_layout.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// Each hasher here is finished through this exactly once.
std::string hexDigest(base::Sha256& digest) {
  const base::Sha256::Digest sum = digest.finish();
  return base::hexOf(sum.data(), sum.size());
}

// Reads `size` bytes of `fd` into `sink` in chunks; false when the file ends first.
template <typename Sink>
bool readBytes(int fd, int64_t size, char* buffer, const fs::path& path, Sink&& sink) {
  // Each step asks for at most one chunk and never more than `size`, so bytes past this member
  // stay unread for the next call on the same fd; checkPacks relies on this to walk one pack file
  // member by member.
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(UpdateFiles::chunkSize)));
    const size_t got = platform::readFully(fd, buffer, want, path);
    // Only a zero read counts as the end; a shorter read continues the loop.
    if (got == 0) return false;
    sink(buffer, got);
    size -= static_cast<int64_t>(got);
  }
  return true;
}

}  // namespace

// Greedy, in file order: files of packedBelow bytes or more are skipped, and a pack closes when
// the next file would push it past packBytes, though an empty pack always takes the next file. If
// packBytes were 10 and sizes 4, 5, 3 were all small, 4 and 5 would share a pack (9) and 3 would
// open a second, since 9 + 3 > 10.
std::vector<UpdatePack> planPacks(const std::vector<UpdateFile>& files) {
  std::vector<UpdatePack> packs;
  UpdatePack open;
  // The moved-from pack is reset, so its old state is never relied on.
  auto close = [&] {
    if (!open.files.empty()) packs.push_back(std::move(open));
    open = UpdatePack{};
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].size >= packedBelow) continue;
    if (!open.files.empty() && open.size + files[i].size > packBytes) close();
    // Members are indices into release.files, not paths.
    open.files.push_back(static_cast<int64_t>(i));
    open.size += files[i].size;
  }
  close();
  // One small file alone gains nothing from a pack.
  if (packs.size() == 1 && packs.front().files.size() < 2) packs.clear();
  return packs;
}

// Replaces release.packs with a fresh plan. Worker k writes only pack k and temporaries[k], so the
// workers share no slot. On any throw, every temporary recorded so far is removed and the batch is
// never published.
void writeStorePacks(const fs::path& store, UpdateManifest& release, size_t workers) {
  release.packs = planPacks(release.files);
  std::vector<fs::path> temporaries(release.packs.size());
  ContentStoreBatch batch(store);
  try {
    base::forEachInOrder(release.packs.size(), workers, [&](size_t k) {
      UpdatePack& pack = release.packs[k];
      // A random name plus exclusive creation keeps parallel workers, and any leftover file, from
      // sharing a temporary.
      const fs::path temporary = store / (".pack-" + platform::randomUuid());
      temporaries[k] = temporary;
      platform::UniqueFd out = platform::openNoFollow(temporary, platform::openWrite | platform::openCreate | platform::openExclusive);
      if (!out.valid()) base::throwErrno(errno, "open", temporary);
      auto buffer = std::make_unique_for_overwrite<char[]>(UpdateFiles::chunkSize);
      base::Sha256 whole;
      for (int64_t index : pack.files) {
        const UpdateFile& member = release.files[static_cast<size_t>(index)];
        const fs::path from = store / member.sha256;
        platform::UniqueFd in = platform::openNoFollow(from, platform::openRead);
        if (!in.valid()) base::throwErrno(errno, "open", from);
        base::Sha256 one;
        const bool whole_ = readBytes(in.get(), member.size, buffer.get(), from, [&](const char* data, size_t n) {
          one.update(data, n);
          whole.update(data, n);
          platform::writeAll(out.get(), data, n, temporary);
        });
        // Built from the store, whose files were checked as they were copied in; a file changed
        // there since must not go out in a pack.
        if (!whole_ || platform::readFully(in.get(), buffer.get(), 1, from) != 0 || hexDigest(one) != member.sha256) {
          throw UpdateError(UpdateErrorCode::hashMismatch, member.path);
        }
      }
      if (out.close() != 0) base::throwErrno(errno, "close", temporary);
      pack.sha256 = hexDigest(whole);
      // A pack whose hash the batch already holds is not added twice; the temporary goes either
      // way.
      if (!batch.holds(pack.sha256)) batch.add(temporary, UpdateFile{"pack " + std::to_string(k + 1), pack.size, pack.sha256, false});
      platform::removeFile(temporary);
      return true;
    });
  } catch (...) {
    for (const fs::path& temporary : temporaries) {
      if (!temporary.empty()) platform::removeFile(temporary);
    }
    throw;
  }
  batch.publish();
}

// Stops at the first fault; the counts then cover only the packs fully checked before it.
PackCheck checkPacks(const fs::path& store, const UpdateManifest& release) {
  PackCheck found;
  const std::string count = std::to_string(release.packs.size());
  auto buffer = std::make_unique_for_overwrite<char[]>(UpdateFiles::chunkSize);
  for (size_t k = 0; k < release.packs.size(); ++k) {
    const UpdatePack& pack = release.packs[k];
    const std::string which = "pack " + std::to_string(k + 1) + " of " + count;
    // Soundness is checked before anything is read, since member indices are used to index
    // release.files below.
    if (!release.packIsSound(pack)) {
      found.fault = unsoundPackFault(which);
      return found;
    }
    const std::string label = std::string(ReleaseLayout::storeName) + "/" + pack.sha256 + " (" + which + ")";
    const fs::path path = store / pack.sha256;
    if (!isRegularStoreFile(path)) {
      found.fault = label + " is not in the store; upload it from the release folder";
      found.missing = true;
      return found;
    }
    std::error_code error;
    const auto size = static_cast<int64_t>(platform::disk::file_size(path, error));
    if (error || size != pack.size) {
      found.fault = label + " has " + std::to_string(size) + " bytes, not " + std::to_string(pack.size) + "; upload it again";
      return found;
    }
    platform::UniqueFd in = platform::openNoFollow(path, platform::openRead);
    if (!in.valid()) base::throwErrno(errno, "open", path);
    base::Sha256 whole;
    std::optional<std::string> wrongMember;
    // Reading continues past a wrong member so the whole hash still covers the entire pack.
    for (int64_t index : pack.files) {
      const UpdateFile& member = release.files[static_cast<size_t>(index)];
      base::Sha256 one;
      const bool complete = readBytes(in.get(), member.size, buffer.get(), path, [&](const char* data, size_t n) {
        one.update(data, n);
        whole.update(data, n);
      });
      if ((!complete || hexDigest(one) != member.sha256) && !wrongMember) wrongMember = member.path;
    }
    // The whole hash is checked first: wrong bytes mean upload again, while a pack that matches
    // its name but not its listed members means the release itself must be made again.
    if (hexDigest(whole) != pack.sha256) {
      found.fault = label + " has other bytes than its name says; upload it again";
      return found;
    }
    if (wrongMember) {
      found.fault = label + " does not hold " + *wrongMember + " as the release lists it; make the release again";
      return found;
    }
    // Copies are optional and are skipped when absent; one that exists but is not a regular store
    // file leaves `decoded` empty and is reported. The limit of pack.size stops an oversized
    // decode early.
    for (StoreEncoding encoding : storeEncodings) {
      const std::string name = pack.sha256 + suffixOf(encoding);
      if (!platform::itemExists(store / name)) continue;
      std::optional<DecodedCopy> decoded;
      if (isRegularStoreFile(store / name)) decoded = decodeCopy(store / name, encoding, pack.size);
      if (!decoded || decoded->size != pack.size || decoded->sha256 != pack.sha256) {
        found.fault = std::string(ReleaseLayout::storeName) + "/" + name + " (" + which +
                      ") is a compressed copy that does not decode to its pack; remove it (clients then get the plain pack)";
        return found;
      }
      ++found.copies;
    }
    ++found.packs;
    found.members += pack.files.size();
  }
  return found;
}

std::string unsoundPackFault(const std::string& which) {
  return which + " in the manifest does not add up: its members must be files of the release, each once, and its size "
                 "their sum; make the release again";
}

// A missing pack maps to storeFileMissing and any other fault to storeFileWrong; with no fault the
// message is empty.
UpdateError packFaultError(const PackCheck& check) {
  return UpdateError(check.missing ? UpdateErrorCode::storeFileMissing : UpdateErrorCode::storeFileWrong, check.fault.value_or(""));
}

}  // namespace quorvelle
