#include "client/update_patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // the frame header is judged first; the output serves as the window
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>
#include <utility>

#include "base/sha256.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

[[noreturn]] void unreadable(const std::string& why) { throw UpdateError(UpdateErrorCode::patchUnreadable, why); }

[[noreturn]] void decodesToMore() { throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch decodes to more"); }

}  // namespace

std::optional<PatchReference> PatchReference::open(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  // Mapped rather than read: the decoder needs the reference in one piece, and mapped pages are the
  // page cache's, not a second copy on the heap. A bounded window read in instead would let the
  // decoder match against only part of it.
  std::optional<platform::MappedFile> mapped = platform::MappedFile::openPrivateCopy(file, scratch);
  if (!mapped) return std::nullopt;
  return PatchReference(std::move(*mapped));
}

std::string PatchReference::sha256() const {
  // Read once from end to end, the pages handed back as it goes: held whole, a large reference
  // would count whole in the app's memory. The decoder reads only what it needs again.
  constexpr size_t step = 16 << 20;
  base::Sha256 digest;
  for (size_t at = 0; at < mapped_.size(); at += step) {
    digest.update(mapped_.data() + at, std::min(step, mapped_.size() - at));
    release();
  }
  auto sum = digest.finish();
  return base::hexOf(sum.data(), sum.size());
}

struct UpdatePatch::Decoder {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  // The same buffer for every call, as a stable output requires; only the decoder moves `pos`.
  ZSTD_outBuffer out{};
  ~Decoder() { ZSTD_freeDCtx(context); }
};

UpdatePatch::UpdatePatch(std::string_view reference, std::span<char> output)
    : decoder_(std::make_unique<Decoder>()),
      reference_(reference),
      output_(output),
      size_(static_cast<int64_t>(output.size())) {
  if (!decoder_->context) throw std::bad_alloc();
  decoder_->out = ZSTD_outBuffer{output.data(), output.size(), 0};
  ZSTD_DCtx* context = decoder_->context;
  size_t status = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax(static_cast<int64_t>(reference.size()), size_));
  // Decoded in place: the output already written is the window, so the decoder keeps none of its
  // own, and it can never write past the output's end.
  if (!ZSTD_isError(status)) status = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
  if (!ZSTD_isError(status)) status = ZSTD_DCtx_refPrefix(context, reference.data(), reference.size());
  if (ZSTD_isError(status)) unreadable(ZSTD_getErrorName(status));
}

UpdatePatch::~UpdatePatch() = default;

int UpdatePatch::windowLogMax(int64_t referenceSize, int64_t size) {
  // A match reaches back at most over the reference and the result before it; a window beyond
  // that buys a hostile frame memory and nothing else.
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const uint64_t reach = static_cast<uint64_t>(referenceSize) + static_cast<uint64_t>(size);
  int log = bounds.lowerBound;
  while (log < bounds.upperBound && (uint64_t{1} << log) < reach) ++log;
  return log;
}

void UpdatePatch::feed(const char* data, size_t size, const Output& decoded) {
  if (approximate_) return approximate_->feed(data, size, decoded);
  if (!checked_ && header_.size() < approximatePatchMagic.size()) {
    // The form is known from the first four bytes; until they are here, neither decoder starts.
    const size_t take = std::min(size, approximatePatchMagic.size() - header_.size());
    header_.append(data, take);
    data += take;
    size -= take;
    if (header_.size() < approximatePatchMagic.size()) return;
    if (isApproximatePatch(header_)) {
      approximate_ = std::make_unique<ApproximatePatchDecoder>(reference_, output_);
      const std::string first = std::move(header_);
      approximate_->feed(first.data(), first.size(), decoded);
      return approximate_->feed(data, size, decoded);
    }
    if (size == 0) return;
  }
  if (!checked_) {
    const size_t take = std::min(size, ZSTD_FRAMEHEADERSIZE_MAX - header_.size());
    header_.append(data, take);
    ZSTD_frameHeader frame{};
    const size_t need = ZSTD_getFrameHeader(&frame, header_.data(), header_.size());
    if (ZSTD_isError(need)) unreadable(ZSTD_getErrorName(need));
    if (need > 0) {
      if (take == size) return;  // the header goes on in the next piece
      unreadable("no frame header");
    }
    if (frame.frameType != ZSTD_frame) unreadable("not a zstd frame");
    // Declared sizes are how the output stays the file's size: a frame that declares none could
    // go on for as long as its window.
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch declares no size");
    if (frame.frameContentSize != static_cast<uint64_t>(size_)) {
      throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch declares " + std::to_string(frame.frameContentSize) + " bytes");
    }
    checked_ = true;
    std::string header = std::move(header_);
    decode(header.data(), header.size(), decoded);
    data += take;
    size -= take;
  }
  decode(data, size, decoded);
}

void UpdatePatch::decode(const char* data, size_t size, const Output& decoded) {
  ZSTD_inBuffer in{data, size, 0};
  ZSTD_outBuffer& out = decoder_->out;
  while (in.pos < in.size) {
    if (ended_) unreadable("bytes after the frame");
    const size_t read = in.pos;
    const size_t written = out.pos;
    const size_t status = ZSTD_decompressStream(decoder_->context, &out, &in);
    if (ZSTD_isError(status)) {
      if (ZSTD_getErrorCode(status) == ZSTD_error_dstSize_tooSmall) decodesToMore();
      unreadable(ZSTD_getErrorName(status));
    }
    if (out.pos > written) decoded(static_cast<const char*>(out.dst) + written, out.pos - written);
    ended_ = status == 0;
    if (!ended_ && in.pos == read && out.pos == written) {
      // Input left that the decoder will not take: the output is full and the frame goes on.
      if (out.pos == out.size) decodesToMore();
      unreadable("the decoder takes no more");
    }
  }
}

void UpdatePatch::finish() const {
  if (approximate_) return approximate_->finish();
  if (!ended_) unreadable("the frame ends early");
}

}  // namespace quorvelle
