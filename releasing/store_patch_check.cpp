#include "releasing/store_patch_check.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "client/update_patch.h"
#include "client/update_patch_approx.h"
#include "base/sha256.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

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
  return platform::disk::is_regular_file(platform::disk::symlink_status(path, error));
}

struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

void check(size_t status, const char* what) {
  if (ZSTD_isError(status)) throw std::runtime_error(std::string("zstd cannot ") + what + ": " + ZSTD_getErrorName(status));
}

// Both contents are mapped, not read: making or checking a patch touches them once from end to
// end, and the pages touched are handed back after each step, so memory stays this step and the
// coder's tables whatever the file sizes.
constexpr int64_t releaseStep = 16 << 20;

}  // namespace

// The old content of a patch, mapped; nothing when the store lacks it as a regular file (a link is
// never followed, a pipe never waited on) or holds other bytes, which would give a patch no
// client's copy can use. The mapping is hashed in steps, its pages handed back after each, so that
// no more than a step of it is held; what is hashed is what the patch is made or checked against.
// Store files only ever take their names by rename, so a mapped one is never cut short under it.
std::optional<platform::MappedFile> mapStoreBase(const fs::path& store, const std::string& sha256) {
  std::optional<platform::MappedFile> mapped = platform::MappedFile::openReadOnly(store / sha256);
  if (!mapped) return std::nullopt;
  constexpr size_t step = 16 << 20;
  base::Sha256 digest;
  for (size_t at = 0; at < mapped->size(); at += step) {
    digest.update(mapped->data() + at, std::min(step, mapped->size() - at));
    mapped->release();
  }
  auto sum = digest.finish();
  if (base::hexOf(sum.data(), sum.size()) != sha256) return std::nullopt;
  return mapped;
}

// What the patch read from `patch` (named `file`) gives applied to `from`, decoded as a client
// decodes it (one frame that declares `size` bytes, no larger window than the two need, nothing
// after it) and streamed: the result goes to a nameless file in `scratch`, which serves the decoder
// as its window, and is hashed as it comes. Nothing when the patch does not decode to `size` bytes.
std::optional<DecodedCopy> applyPatchFile(int patch, const fs::path& file, const platform::MappedFile& from, int64_t size,
                                          const fs::path& scratch) {
  if (size <= 0 || from.size() == 0) return std::nullopt;
  const fs::path name = scratch / (".patch-check-" + platform::randomUuid());
  platform::MappedFile output = platform::MappedFile::create(name, static_cast<size_t>(size));
  platform::removeFile(name);  // the mapping keeps the file; no name is left behind
  auto buffer = std::make_unique_for_overwrite<char[]>(outputSize);
  base::Sha256 hasher;
  int64_t total = 0;
  try {
    UpdatePatch decoder(std::string_view(from.data(), from.size()), std::span<char>(output.data(), output.size()));
    while (size_t n = platform::readFully(patch, buffer.get(), outputSize, file)) {
      decoder.feed(buffer.get(), n, [&](const char* data, size_t count) {
        hasher.update(data, count);
        total += static_cast<int64_t>(count);
        if (total / releaseStep != (total - static_cast<int64_t>(count)) / releaseStep) {
          output.release();
          from.release();
        }
      });
    }
    decoder.finish();
  } catch (const UpdateError&) {
    return std::nullopt;
  }
  if (total != size) return std::nullopt;
  auto digest = hasher.finish();
  return DecodedCopy{total, base::hexOf(digest.data(), digest.size())};
}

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

std::optional<DecodedCopy> applyPatch(std::string_view patch, std::string_view from, int64_t size) {
  if (isApproximatePatch(patch)) {
    if (size < 0) return std::nullopt;
    std::string out(static_cast<size_t>(size), '\0');
    try {
      UpdatePatch decoder(from, std::span<char>(out.data(), out.size()));
      decoder.feed(patch.data(), patch.size(), [](const char*, size_t) {});
      decoder.finish();
    } catch (const UpdateError&) {
      return std::nullopt;
    }
    return DecodedCopy{size, base::sha256Hex(out)};
  }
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
  base::Sha256 hasher;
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
  return DecodedCopy{total, base::hexOf(digest.data(), digest.size())};
}

StorePatchReview reviewStorePatches(const fs::path& store) {
  std::vector<std::string> names;
  std::error_code error;
  for (platform::disk::directory_iterator it(store, error), end; !error && it != end; it.increment(error)) {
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
      faults.emplace_back(UpdateErrorCode::hashMismatch, name);
      continue;
    }
    const auto& [to, from] = *parsed;
    if (!isRegularFile(store / to)) {
      faults.emplace_back(UpdateErrorCode::patchOrphaned, name + ": files/" + to + " is not in the store");
      continue;
    }
    std::optional<platform::MappedFile> oldBytes = mapStoreBase(store, from);
    if (!oldBytes) {
      faults.emplace_back(UpdateErrorCode::patchOrphaned, name + ": files/" + from + " is missing or wrong");
      continue;
    }
    auto size = static_cast<int64_t>(platform::disk::file_size(store / to));
    // A regular file only: a link named like a patch could point at a device that never ends.
    platform::UniqueFd patch = platform::openRegular(store / name, platform::openRead);
    auto applied =
        patch.valid() ? applyPatchFile(patch.get(), store / name, *oldBytes, size, platform::disk::temp_directory_path()) : std::nullopt;
    if (!applied || applied->size != size || applied->sha256 != to) faults.emplace_back(UpdateErrorCode::hashMismatch, name);
  }
  return StorePatchReview{names.size() - faults.size(), std::move(faults)};
}

size_t checkStorePatches(const fs::path& store) {
  StorePatchReview review = reviewStorePatches(store);
  if (!review.faults.empty()) throw review.faults.front();
  return review.good;
}

}  // namespace quorvelle
