#include "client/update_patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the header is judged before anything is decoded
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "release/update_error.h"

namespace quorvelle {

namespace {

[[noreturn]] void unreadable(const std::string& why) { throw UpdateError("patch_unreadable", why); }

}  // namespace


std::optional<PatchReference> PatchReference::open(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return std::nullopt;
  // Mapped rather than read: the decoder needs the reference in one piece, and mapped pages are the
  // page cache's, not a second copy on the heap.
  const size_t size = static_cast<size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return PatchReference(data, size);
}

PatchReference::PatchReference(PatchReference&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PatchReference::~PatchReference() {
  if (data_) ::munmap(data_, size_);
}

std::string PatchReference::sha256() const {
  platform::Sha256 digest;
  digest.update(data_, size_);
  auto sum = digest.finish();
  return platform::hexOf(sum.data(), sum.size());
}

struct UpdatePatch::Decoder {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string chunk = std::string(ZSTD_DStreamOutSize(), '\0');
  ~Decoder() { ZSTD_freeDCtx(context); }
};

UpdatePatch::UpdatePatch(std::string_view reference, int64_t size) : decoder_(std::make_unique<Decoder>()), size_(size) {
  if (!decoder_->context) throw std::bad_alloc();
  ZSTD_DCtx* context = decoder_->context;
  size_t status = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax(static_cast<int64_t>(reference.size()), size));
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

void UpdatePatch::feed(const char* data, size_t size, const Output& output) {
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
    // Declared sizes are how the decoder's buffer stays within the file's size: a frame that
    // declares none could ask for its whole window.
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) throw UpdateError("size_mismatch", "the patch declares no size");
    if (frame.frameContentSize != static_cast<uint64_t>(size_)) {
      throw UpdateError("size_mismatch", "the patch declares " + std::to_string(frame.frameContentSize) + " bytes");
    }
    checked_ = true;
    std::string header = std::move(header_);
    decode(header.data(), header.size(), output);
    data += take;
    size -= take;
  }
  decode(data, size, output);
}

void UpdatePatch::decode(const char* data, size_t size, const Output& output) {
  ZSTD_inBuffer in{data, size, 0};
  bool full = false;  // the decoder may hold more output for the same input
  while (in.pos < in.size || (full && !ended_)) {
    if (ended_) unreadable("bytes after the frame");
    ZSTD_outBuffer out{decoder_->chunk.data(), decoder_->chunk.size(), 0};
    const size_t status = ZSTD_decompressStream(decoder_->context, &out, &in);
    if (ZSTD_isError(status)) unreadable(ZSTD_getErrorName(status));
    if (static_cast<int64_t>(out.pos) > size_ - written_) throw UpdateError("size_mismatch", "the patch decodes to more");
    written_ += static_cast<int64_t>(out.pos);
    if (out.pos > 0) output(decoder_->chunk.data(), out.pos);
    ended_ = status == 0;
    full = out.pos == out.size;
  }
}

void UpdatePatch::finish() const {
  if (!ended_) unreadable("the frame ends early");
}

}  // namespace quorvelle
