#include "cli/store_patch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/crash_point.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/sha256.h"
#include "release/update_error.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t hexSize = 64;
constexpr size_t outputSize = 1 << 20;

bool isSha256(std::string_view text) {
  return text.size() == hexSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

void check(size_t status, const char* what) {
  if (ZSTD_isError(status)) throw std::runtime_error(std::string("zstd cannot ") + what + ": " + ZSTD_getErrorName(status));
}

// The fewest bytes the store sends for `sha256` without a patch.
int64_t smallestWhole(const fs::path& store, const std::string& sha256) {
  auto smallest = static_cast<int64_t>(fs::file_size(store / sha256));
  for (StoreEncoding encoding : storeEncodings) {
    std::error_code error;
    auto size = fs::file_size(store / (sha256 + suffixOf(encoding)), error);
    if (!error) smallest = std::min(smallest, static_cast<int64_t>(size));
  }
  return smallest;
}

// The bytes of the store file `name`, a regular file (a link named like a store file could point
// at a device that never ends); nothing for anything else.
std::optional<std::string> readStoreFile(const fs::path& store, const std::string& name) {
  platform::UniqueFd fd = platform::openRegular(store / name, platform::openRead);
  if (!fd.valid()) return std::nullopt;
  return platform::readAll(fd.get(), store / name);
}

// The old content of a patch, read whole; nothing when the store lacks it or holds other bytes,
// which would give a patch no client's copy can use.
std::optional<std::string> readBase(const fs::path& store, const std::string& sha256) {
  std::optional<std::string> bytes = readStoreFile(store, sha256);
  if (!bytes || bytes->empty() || platform::sha256Hex(*bytes) != sha256) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parsePatchName(std::string_view name) {
  if (name.size() != 2 * hexSize + patchInfix.size() || name.substr(hexSize, patchInfix.size()) != patchInfix) {
    return std::nullopt;
  }
  std::string_view to = name.substr(0, hexSize);
  std::string_view from = name.substr(hexSize + patchInfix.size());
  if (!isSha256(to) || !isSha256(from)) return std::nullopt;
  return std::pair{std::string(to), std::string(from)};
}

int patchWindowLog(int64_t fromSize, int64_t toSize) {
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const uint64_t reach = static_cast<uint64_t>(fromSize) + static_cast<uint64_t>(toSize);
  int log = bounds.lowerBound;
  while (log < bounds.upperBound && (uint64_t{1} << log) < reach) ++log;
  return log;
}

std::optional<std::string> makePatch(std::string_view from, std::string_view to, size_t limit) {
  if (from.empty() || limit == 0) return std::nullopt;
  const int windowLog = patchWindowLog(static_cast<int64_t>(from.size()), static_cast<int64_t>(to.size()));
  // Beyond the largest window the start of the old content is out of reach: no longer a patch.
  if ((uint64_t{1} << windowLog) < uint64_t{from.size()} + to.size()) return std::nullopt;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx* c = context.get();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19), "set the level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "match over long distances");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "set the window");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "add a checksum");
  check(ZSTD_CCtx_refPrefix(c, from.data(), from.size()), "take the old content");
  // Output room of `limit` bytes only: a patch that does not pay stops as soon as it outgrows it.
  std::string patch(limit, '\0');
  size_t written = ZSTD_compress2(c, patch.data(), patch.size(), to.data(), to.size());
  if (ZSTD_isError(written)) {
    if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
    check(written, "make a patch");
  }
  patch.resize(written);
  return patch;
}

std::optional<DecodedCopy> applyPatch(std::string_view patch, std::string_view from, int64_t size) {
  // One zstd frame, no skippable or trailing bytes, declaring the size: what clients accept.
  if (patch.size() < 4) return std::nullopt;
  uint32_t magic = 0;
  for (int i = 3; i >= 0; --i) magic = magic << 8 | static_cast<uint8_t>(patch[static_cast<size_t>(i)]);
  if (magic != ZSTD_MAGICNUMBER) return std::nullopt;
  if (ZSTD_findFrameCompressedSize(patch.data(), patch.size()) != patch.size()) return std::nullopt;
  if (ZSTD_getFrameContentSize(patch.data(), patch.size()) != static_cast<unsigned long long>(size)) return std::nullopt;

  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_DCtx* d = context.get();
  check(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax,
                               patchWindowLog(static_cast<int64_t>(from.size()), size)), "bound the window");
  check(ZSTD_DCtx_refPrefix(d, from.data(), from.size()), "take the old content");
  auto out = std::make_unique_for_overwrite<char[]>(outputSize);
  platform::Sha256 hasher;
  int64_t total = 0;
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  for (;;) {
    ZSTD_outBuffer buffer{out.get(), outputSize, 0};
    size_t left = ZSTD_decompressStream(d, &buffer, &in);
    if (ZSTD_isError(left)) return std::nullopt;
    total += static_cast<int64_t>(buffer.pos);
    if (total > size) return std::nullopt;
    hasher.update(out.get(), buffer.pos);
    if (left == 0) break;
    // Input used up with the frame unfinished, and nothing more to flush: the patch is cut short.
    if (in.pos == in.size && buffer.pos < outputSize) return std::nullopt;
  }
  auto digest = hasher.finish();
  return DecodedCopy{total, platform::hexOf(digest.data(), digest.size())};
}

std::vector<std::string> writeStorePatches(const fs::path& store, const UpdateManifest& release,
                                           const std::vector<UpdateManifest>& previous) {
  std::map<std::string, std::set<std::string>> earlier;  // path, the contents it had
  for (const UpdateManifest& old : previous) {
    for (const UpdateFile& file : old.files) earlier[file.path].insert(file.sha256);
  }
  std::map<std::string, std::set<std::string>> wanted;  // new content, the old ones to patch from
  for (const UpdateFile& file : release.files) {
    if (file.size < patchMinimumSize) continue;  // clients fetch it whole and never ask for a patch
    auto found = earlier.find(file.path);
    if (found == earlier.end()) continue;
    for (const std::string& from : found->second) {
      if (from != file.sha256) wanted[file.sha256].insert(from);
    }
  }

  std::vector<std::string> written;
  for (const auto& [to, froms] : wanted) {
    std::optional<std::string> newBytes;
    for (const std::string& from : froms) {
      const std::string name = patchName(to, from);
      if (platform::itemExists(store / name)) continue;  // never rewritten: a client may be reading it
      std::optional<std::string> oldBytes = readBase(store, from);
      if (!oldBytes) continue;
      if (!newBytes) newBytes = readStoreFile(store, to);
      if (!newBytes) break;  // checked before as a regular file; gone or replaced since
      // Only a patch clearly smaller than the whole file pays for the request a client makes first.
      const int64_t whole = smallestWhole(store, to);
      std::optional<std::string> patch = makePatch(*oldBytes, *newBytes, static_cast<size_t>(whole * 3 / 4));
      if (!patch) continue;
      // Checked as verify and clients will check it, so that a patch in the store always applies.
      auto applied = applyPatch(*patch, *oldBytes, static_cast<int64_t>(newBytes->size()));
      if (!applied || applied->sha256 != to) throw UpdateError("hash_mismatch", name);
      platform::crashPoint("sign_patch_made");
      platform::writeFileAtomically(store / name, *patch);
      written.push_back(name);
    }
  }
  return written;
}

StorePatchReview reviewStorePatches(const fs::path& store) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Hidden names are temporaries of a write that did not finish; no client asks for them.
    if (!name.starts_with(".") && name.find(patchInfix) != std::string::npos) names.push_back(name);
  }
  if (error) throw fs::filesystem_error("cannot list", store, error);
  std::sort(names.begin(), names.end());

  std::vector<UpdateError> faults;
  for (const std::string& name : names) {
    auto parsed = parsePatchName(name);
    if (!parsed) {
      faults.emplace_back("hash_mismatch", name);
      continue;
    }
    const auto& [to, from] = *parsed;
    if (!isRegularFile(store / to)) {
      faults.emplace_back("patch_orphaned", name + ": files/" + to + " is not in the store");
      continue;
    }
    std::optional<std::string> oldBytes = readBase(store, from);
    if (!oldBytes) {
      faults.emplace_back("patch_orphaned", name + ": files/" + from + " is missing or wrong");
      continue;
    }
    std::optional<std::string> patch = readStoreFile(store, name);
    auto size = static_cast<int64_t>(fs::file_size(store / to));
    auto applied = patch ? applyPatch(*patch, *oldBytes, size) : std::nullopt;
    if (!applied || applied->size != size || applied->sha256 != to) faults.emplace_back("hash_mismatch", name);
  }
  return StorePatchReview{names.size() - faults.size(), std::move(faults)};
}

size_t checkStorePatches(const fs::path& store) {
  StorePatchReview review = reviewStorePatches(store);
  if (!review.faults.empty()) throw review.faults.front();
  return review.good;
}

}  // namespace quorvelle::cli
