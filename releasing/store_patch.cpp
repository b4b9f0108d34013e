#include "releasing/store_patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // the new content is compressed in place from its mapping
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "releasing/store_patch_approx.h"
#include "base/base64.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/private_files.h"
#include "base/sha256.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "release/update_signer.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

constexpr size_t outputSize = 1 << 20;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void check(size_t status, const char* what) {
  if (ZSTD_isError(status)) throw std::runtime_error(std::string("zstd cannot ") + what + ": " + ZSTD_getErrorName(status));
}

// The fewest bytes the store sends for `sha256` without a patch.
int64_t smallestWhole(const fs::path& store, const std::string& sha256) {
  auto smallest = static_cast<int64_t>(platform::disk::file_size(store / sha256));
  for (StoreEncoding encoding : storeEncodings) {
    std::error_code error;
    auto size = platform::disk::file_size(store / (sha256 + suffixOf(encoding)), error);
    if (!error) smallest = std::min(smallest, static_cast<int64_t>(size));
  }
  return smallest;
}

// Up to this much old and new content together, the zstd form is made at level 19; above it at
// level 9. Level 19 indexes every position of the old content on one core, which for a 100 MB
// program takes minutes while the approximate form, made on every core meanwhile, is several times
// smaller there; level 9 indexes the same content in a fraction of that. Data that moved whole,
// where the zstd form wins, gives long matches that level 9 finds as well.
constexpr uint64_t deepLevelMost = uint64_t{64} << 20;

}  // namespace

int patchLevel(int64_t fromSize, int64_t toSize) {
  return static_cast<uint64_t>(fromSize) + static_cast<uint64_t>(toSize) <= deepLevelMost ? 19 : 9;
}

namespace {

// The coder every patch is made with (patchLevel, long-distance matching, a window over both
// contents, a checksum); nothing when the window cannot reach: beyond the largest window the start
// of the old content is out of reach, so it would no longer be a patch.
std::unique_ptr<ZSTD_CCtx, FreeCCtx> patchContext(size_t fromSize, size_t toSize) {
  const int windowLog = patchWindowLog(static_cast<int64_t>(fromSize), static_cast<int64_t>(toSize));
  if ((uint64_t{1} << windowLog) < uint64_t{fromSize} + toSize) return nullptr;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx* c = context.get();
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel,
                                patchLevel(static_cast<int64_t>(fromSize), static_cast<int64_t>(toSize))),
        "set the level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "match over long distances");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "set the window");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "add a checksum");
  return context;
}

// The approximate form is published only where it is at most this per cent of the zstd form
// (once the approximate form is known, the zstd form is made only while it stays under the
// approximate one divided by it):
// older clients cannot read it and fetch the whole file instead, so it must clearly pay.
constexpr int64_t approximateMargin = 90;

// The new content is handed to zstd this much at a time, both mappings' pages handed back after
// each: zstd's search reaches all over the old content, so a smaller step than decoding's.
constexpr size_t compressStep = 4 << 20;

// What the zstd form must stay under, lowered by another thread once the approximate form is known.
struct ZstdAllowance {
  std::atomic<int64_t> bytes;
  // Past a fifth of the new content, the zstd form stops as well when the bytes it wrote so far,
  // carried on at the same rate to the end, would pass this; 0: never. Patches of rebuilt programs
  // grow about evenly with the input, and a zstd form stopped a little early only ever leaves the
  // approximate one, which is itself a valid patch.
  std::atomic<int64_t> pace{0};
};

// Writes the patch from `from` to `to` into `fd` as it is made (the coder of patchContext,
// the same frame as makePatch) and returns its size; nothing as soon as it outgrows what
// `allowance` allows, or when the two are too large for one window.
std::optional<int64_t> streamPatch(const platform::MappedFile& from, const platform::MappedFile& to,
                                   const ZstdAllowance& allowance, int fd, const fs::path& path) {
  const std::atomic<int64_t>& limit = allowance.bytes;
  if (from.size() == 0 || to.size() == 0 || limit <= 0) return std::nullopt;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context = patchContext(from.size(), to.size());
  if (!context) return std::nullopt;
  ZSTD_CCtx* c = context.get();
  // The mapping is the window: zstd keeps no copy of the new content.
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1), "read in place");
  check(ZSTD_CCtx_setPledgedSrcSize(c, to.size()), "declare the size");
  check(ZSTD_CCtx_refPrefix(c, from.data(), from.size()), "take the old content");
  auto out = std::make_unique_for_overwrite<char[]>(outputSize);
  // zstd indexes the whole old content in its first call, which would count whole in memory; a
  // helper hands the pages back meanwhile. Both mappings are only read, so a page handed back is
  // simply read from the file again when zstd touches it once more. Later calls are bounded by the
  // steps below; handing pages back while zstd searches them would double its time.
  std::jthread pager([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      from.release();
      to.release();
    }
  });
  ZSTD_inBuffer in{to.data(), 0, 0};
  int64_t written = 0;
  for (;;) {
    in.size = std::min<size_t>(to.size(), in.size + static_cast<size_t>(compressStep));
    const bool last = in.size == to.size();
    for (;;) {
      const size_t before = in.pos;
      ZSTD_outBuffer buffer{out.get(), outputSize, 0};
      const size_t left = ZSTD_compressStream2(c, &buffer, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      check(left, "make a patch");
      pager.request_stop();
      written += static_cast<int64_t>(buffer.pos);
      if (written > limit) return std::nullopt;
      const int64_t pace = allowance.pace;
      if (pace > 0 && in.pos >= to.size() / 5 &&
          static_cast<double>(written) * static_cast<double>(to.size()) > static_cast<double>(pace) * static_cast<double>(in.pos)) {
        return std::nullopt;
      }
      platform::writeAll(fd, out.get(), buffer.pos, path);
      if (last ? left == 0 : in.pos == in.size || (in.pos == before && buffer.pos < outputSize)) break;
    }
    from.release();
    to.release();
    if (last) return written;
  }
}

// Copies what `from` (named `source`) holds to `target` as writeFileAtomically writes a file: under
// a hidden temporary name, flushed, then renamed.
void publishCopy(int from, const fs::path& source, const fs::path& target) {
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".tmp-" + platform::randomUuid());
  try {
    platform::UniqueFd out = platform::createNewFile(temporary, 0644);
    auto buffer = std::make_unique_for_overwrite<char[]>(outputSize);
    while (size_t n = platform::readFully(from, buffer.get(), outputSize, source)) {
      platform::writeAll(out.get(), buffer.get(), n, temporary);
    }
    if (out.close() != 0) base::throwErrno(errno, "cannot close", temporary);
    if (int err = platform::syncFileSystem(temporary)) base::throwErrno(err, "cannot flush", temporary);
    if (int err = platform::replaceItem(temporary, target)) base::throwErrno(err, "cannot rename", target);
  } catch (...) {
    platform::removeFile(temporary);
    throw;
  }
  if (int err = platform::syncFolder(target.parent_path())) base::throwErrno(err, "cannot flush", target.parent_path());
}

// What a record of a patch that did not pay states, signed: the patch's name and the most bytes
// it was allowed.
std::string unpaidStatement(const std::string& name, int64_t limit) { return name + " " + std::to_string(limit) + "\n"; }

}  // namespace

std::string unpaidRecordName(const std::string& to, const std::string& from) {
  return base::sha256Hex(patchName(to, from)) + std::string(unpaidSuffix);
}

bool recordedUnpaid(const fs::path& store, const std::string& to, const std::string& from, int64_t limit,
                    const UpdateKeys& keys, const std::string& keyId) {
  const fs::path record = store / unpaidRecordName(to, from);
  // A regular file only, never a link followed nor a pipe waited on; anything else there, or a
  // record that cannot be read, is no record: the patch is tried again, which is never wrong.
  platform::UniqueFd fd = platform::openRegular(record, platform::openRead);
  if (!fd.valid()) return false;
  constexpr size_t most = 1024;
  std::string text(most + 1, '\0');
  try {
    text.resize(platform::readFully(fd.get(), text.data(), text.size(), record));
  } catch (const std::exception&) {
    return false;
  }
  if (text.size() > most) return false;
  // The statement, then the signature of it on a line of its own.
  const size_t end = text.find('\n');
  if (end == std::string::npos) return false;
  const std::string statement = text.substr(0, end + 1);
  std::string signature = text.substr(end + 1);
  if (!signature.empty() && signature.back() == '\n') signature.pop_back();
  const std::string name = patchName(to, from);
  if (!statement.starts_with(name + " ")) return false;
  const std::string stated = statement.substr(name.size() + 1, statement.size() - name.size() - 2);
  const bool digits = std::all_of(stated.begin(), stated.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (stated.empty() || stated.size() > 18 || !digits) return false;
  // A record some other hand wrote would stop patches clients save on: only this key's count.
  if (!keys.verify(statement, keyId, signature)) return false;
  // A patch that did not fit then may fit a larger allowance now (a copy was dropped, say).
  return limit <= std::stoll(stated);
}

void recordUnpaid(const fs::path& store, const std::string& to, const std::string& from, int64_t limit,
                  const UpdateSigner& signer) {
  const std::string statement = unpaidStatement(patchName(to, from), limit);
  platform::writeFileAtomically(store / unpaidRecordName(to, from),
                                statement + base::base64Encode(signer.sign(statement)) + "\n");
}

std::optional<std::string> makePatch(std::string_view from, std::string_view to, size_t limit) {
  if (from.empty() || limit == 0) return std::nullopt;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context = patchContext(from.size(), to.size());
  if (!context) return std::nullopt;
  ZSTD_CCtx* c = context.get();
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

std::vector<std::string> writeStorePatches(const fs::path& store, const UpdateManifest& release,
                                           const std::vector<UpdateManifest>& previous, const UpdateSigner& signer) {
  const std::shared_ptr<UpdateKeys> keys = signer.asKeys();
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
    std::optional<platform::MappedFile> newBytes;
    for (const std::string& from : froms) {
      const std::string name = patchName(to, from);
      if (platform::itemExists(store / name)) continue;  // never rewritten: a client may be reading it
      // Only a patch clearly smaller than the whole file pays for the request a client makes first.
      const int64_t limit = smallestWhole(store, to) * 3 / 4;
      // Made once: a patch that did not pay would not pay at the next signing either.
      if (recordedUnpaid(store, to, from, limit, *keys, signer.keyId())) continue;
      std::optional<platform::MappedFile> oldBytes = mapStoreBase(store, from);
      if (!oldBytes) continue;
      if (!newBytes) newBytes = platform::MappedFile::openReadOnly(store / to);
      if (!newBytes) break;  // checked before as a regular file; gone or replaced since

      // Made into a file without a name, so that a run cut short leaves nothing; it takes one only
      // once it is whole and checked.
      const fs::path temporary = store / ("." + name + ".tmp-" + platform::randomUuid());
      platform::UniqueFd out = platform::createNewFile(temporary, 0644);
      platform::UniqueFd check = platform::openForSequentialReading(temporary);
      platform::UniqueFd copy = platform::openForSequentialReading(temporary);
      platform::removeFile(temporary);

      // Both forms at once: the zstd coder runs on one core, the approximate form on all of them.
      // Once the approximate form is known, the zstd form only has to beat it by the margin and
      // stops as soon as it cannot. Only this one suffix array is alive in sign at a time.
      ZstdAllowance zstdLimit{limit};
      // Mappings of its own: the zstd side hands its pages back all the time, which would make
      // every read of the scan, all over the old content, a fault.
      std::optional<platform::MappedFile> approximateOld = platform::MappedFile::openReadOnly(store / from);
      std::optional<platform::MappedFile> approximateNew = platform::MappedFile::openReadOnly(store / to);
      if (!approximateOld || !approximateNew || approximateOld->size() != oldBytes->size() ||
          approximateNew->size() != newBytes->size()) {
        break;  // gone or replaced since it was checked
      }
      std::optional<std::string> approximate;
      std::exception_ptr approximateError;
      std::optional<int64_t> zstdSize;
      {
        std::jthread approximateMaker([&] {
          try {
            approximate = makeApproximatePatch(std::string_view(approximateOld->data(), approximateOld->size()),
                                               std::string_view(approximateNew->data(), approximateNew->size()),
                                               static_cast<size_t>(limit));
            if (approximate) {
              const int64_t beat = static_cast<int64_t>(approximate->size()) * 100 / approximateMargin;
              zstdLimit.pace = beat * 5 / 4;
              zstdLimit.bytes = std::min(limit, beat);
            }
          } catch (...) {
            approximateError = std::current_exception();
          }
        });
        zstdSize = streamPatch(*oldBytes, *newBytes, zstdLimit, out.get(), temporary);
      }
      if (approximateError) std::rethrow_exception(approximateError);
      // The zstd form may have ended before the approximate one was known.
      const bool approximateWins =
          approximate && (!zstdSize || static_cast<int64_t>(approximate->size()) * 100 <= *zstdSize * approximateMargin);
      if (approximateWins) {
        // The zstd bytes written so far are of no use: the approximate form goes into a file of its own.
        out = platform::createNewFile(temporary, 0644);
        check = platform::openForSequentialReading(temporary);
        copy = platform::openForSequentialReading(temporary);
        platform::removeFile(temporary);
        platform::writeAll(out.get(), approximate->data(), approximate->size(), temporary);
      } else if (!zstdSize) {
        // Only saves the next signing the attempt: a record that cannot be written (a full disk,
        // a folder in its place) never keeps the release from being signed.
        try {
          recordUnpaid(store, to, from, limit, signer);
        } catch (const std::system_error&) {
        }
        continue;
      }
      approximate.reset();
      approximateOld.reset();
      approximateNew.reset();
      // Checked as verify and clients will check it, so that a patch in the store always applies.
      auto applied = applyPatchFile(check.get(), temporary, *oldBytes, static_cast<int64_t>(newBytes->size()), store);
      if (!applied || applied->sha256 != to) throw UpdateError(UpdateErrorCode::hashMismatch, name);
      platform::crashPoint("sign_patch_made");
      publishCopy(copy.get(), temporary, store / name);
      written.push_back(name);
    }
  }
  return written;
}

}  // namespace quorvelle
