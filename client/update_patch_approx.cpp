#include "client/update_patch_approx.h"

#define ZSTD_STATIC_LINKING_ONLY  // a frame's size is judged before it is decoded
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

[[noreturn]] void unreadable(const std::string& why) { throw UpdateError(UpdateErrorCode::patchUnreadable, why); }

uint64_t readLittle(const char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i-- > 0;) value = value << 8 | static_cast<uint8_t>(at[i]);
  return value;
}

struct FreeDCtx {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Decodes `frame`, which must be exactly one zstd frame declaring at most `most` bytes, into a
// buffer of the declared size. The buffer is the whole output, so the decoder allocates no window:
// a frame that claims a huge window costs nothing, and one that declares more than `most` is
// refused before anything is allocated.
std::unique_ptr<char[]> decodeFrame(ZSTD_DCtx* context, std::string_view frame, size_t most, size_t& size,
                                    const char* what) {
  size = 0;
  if (frame.empty()) return nullptr;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN) unreadable(std::string(what) + ": no frame size");
  if (declared > most) unreadable(std::string(what) + ": more bytes than the piece");
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size()) {
    unreadable(std::string(what) + ": not one whole frame");
  }
  size = static_cast<size_t>(declared);
  auto buffer = std::make_unique_for_overwrite<char[]>(std::max<size_t>(size, 1));
  const size_t got = ZSTD_decompressDCtx(context, buffer.get(), size, frame.data(), frame.size());
  if (ZSTD_isError(got)) unreadable(std::string(what) + ": " + ZSTD_getErrorName(got));
  if (got != size) unreadable(std::string(what) + ": fewer bytes than declared");
  return buffer;
}

}  // namespace

namespace {

void putCount(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(0x80 | (value & 0x7f));
  out += static_cast<char>(value);
}

// The next count at `at`; false when it runs past the end or past 64 bits.
bool takeCount(std::string_view bytes, size_t& at, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at == bytes.size()) return false;
    const auto byte = static_cast<uint8_t>(bytes[at++]);
    value |= uint64_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return shift < 63 || byte <= 1;
  }
  return false;
}

}  // namespace

std::string sparseDifferences(std::string_view differences) {
  std::string gaps, values;
  size_t last = 0;
  for (size_t i = 0; i < differences.size(); ++i) {
    if (differences[i] == 0) continue;
    putCount(gaps, i - last);
    values += differences[i];
    last = i + 1;
  }
  std::string out;
  putCount(out, values.size());
  return out + gaps + values;
}

bool expandDifferences(std::string_view sparse, char* out, size_t size) {
  size_t at = 0;
  uint64_t count = 0;
  if (!takeCount(sparse, at, count) || count > size || count > sparse.size()) return false;
  // The values are the last `count` bytes; the gaps fill what lies between.
  const size_t valuesAt = sparse.size() - static_cast<size_t>(count);
  if (valuesAt < at) return false;
  std::memset(out, 0, size);
  size_t position = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t gap = 0;
    if (at >= valuesAt || !takeCount(sparse.substr(0, valuesAt), at, gap) || gap >= size - position) return false;
    position += static_cast<size_t>(gap);
    out[position++] = sparse[valuesAt + i];
  }
  return at == valuesAt;
}

bool isApproximatePatch(std::string_view bytes) {
  return bytes.starts_with(approximatePatchMagic) || bytes.starts_with(firstApproximatePatchMagic);
}

std::string packSteps(const std::vector<ApproximateStep>& steps) {
  std::string out;
  putCount(out, steps.size());
  for (const ApproximateStep& step : steps) {
    putCount(out, step.move < 0 ? 2 * (~static_cast<uint64_t>(step.move) + 1) - 1 : 2 * static_cast<uint64_t>(step.move));
  }
  for (const ApproximateStep& step : steps) putCount(out, step.add);
  for (const ApproximateStep& step : steps) putCount(out, step.copy);
  return out;
}

bool unpackSteps(std::string_view bytes, size_t pieceBytes, std::vector<ApproximateStep>& steps) {
  size_t at = 0;
  uint64_t count = 0;
  if (!takeCount(bytes, at, count) || count > approximateStepsMax(pieceBytes) / approximateStepSize) return false;
  steps.assign(static_cast<size_t>(count), ApproximateStep{});
  for (ApproximateStep& step : steps) {
    uint64_t zigzag = 0;
    if (!takeCount(bytes, at, zigzag)) return false;
    // Any 64-bit count is some move; whether it stays inside the old content is judged when applied.
    step.move = static_cast<int64_t>(zigzag >> 1 ^ (~(zigzag & 1) + 1));
  }
  // No step adds or copies more than its piece: larger counts are refused here, so that a step
  // holds them in 4 bytes each.
  uint64_t value = 0;
  for (ApproximateStep& step : steps) {
    if (!takeCount(bytes, at, value) || value > pieceBytes) return false;
    step.add = static_cast<uint32_t>(value);
  }
  for (ApproximateStep& step : steps) {
    if (!takeCount(bytes, at, value) || value > pieceBytes) return false;
    step.copy = static_cast<uint32_t>(value);
  }
  return at == bytes.size();
}

void carriedDifferences(const unsigned char* old, const unsigned char* fresh, size_t size, std::string& out) {
  int carry = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto difference = static_cast<int8_t>(static_cast<uint8_t>(fresh[i] - old[i] - carry));
    const int sum = old[i] + difference + carry;
    carry = sum < 0 ? -1 : sum > 255 ? 1 : 0;
    out += static_cast<char>(difference);
  }
}

size_t sparseDifferencesMax(size_t pieceBytes) {
  // A count of at most 10 bytes, then per byte not zero its value and its gap, whose groups of 7
  // bits beyond the first are paid for by the zeros they count.
  return 10 + 2 * pieceBytes + pieceBytes / 64 + 8;
}

size_t approximateStepsMax(size_t pieceBytes) {
  // One step per 16 new bytes at most, and always room for one.
  return std::max<size_t>(1, (pieceBytes + approximateStepSize - 1) / approximateStepSize) * approximateStepSize;
}

size_t packedStepsMax(size_t pieceBytes) {
  // The count, then per step a move of at most 10 bytes and two counts of at most 5.
  return 10 + approximateStepsMax(pieceBytes) / approximateStepSize * (approximateStepSize + 4);
}

ApproximatePatchDecoder::ApproximatePatchDecoder(std::string_view reference, std::span<char> output)
    : reference_(reference), output_(output) {}

size_t ApproximatePatchDecoder::stepsMax(size_t pieceBytes) const {
  return form_ == ApproximateForm::first ? approximateStepsMax(pieceBytes) : packedStepsMax(pieceBytes);
}

void ApproximatePatchDecoder::feed(const char* data, size_t size, const Output& decoded) {
  while (size > 0) {
    if (written_ == output_.size() && !inHeader_) unreadable("bytes after the patch");
    const size_t take = std::min(size, need_ - pending_.size());
    pending_.append(data, take);
    data += take;
    size -= take;
    if (pending_.size() < need_) return;

    if (inHeader_) {
      if (!isApproximatePatch(pending_)) unreadable("not an approximate patch");
      form_ = pending_.starts_with(approximatePatchMagic) ? ApproximateForm::second : ApproximateForm::first;
      const uint64_t declared = readLittle(pending_.data() + 4, 8);
      if (declared != output_.size()) throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch declares " + std::to_string(declared) + " bytes");
      pieceSize_ = static_cast<uint32_t>(readLittle(pending_.data() + 12, 4));
      if (pieceSize_ < approximatePieceMin || pieceSize_ > approximatePieceMax) unreadable("a piece size out of bounds");
      inHeader_ = false;
      inPieceHead_ = true;
      need_ = approximatePieceHeaderSize;
      // An empty result is whole at once; anything after the header is then too much.
    } else if (inPieceHead_) {
      const size_t pieceBytes = std::min<size_t>(pieceSize_, output_.size() - written_);
      // Each frame may be no larger than zstd makes the most bytes its part may hold.
      const size_t most[3] = {stepsMax(pieceBytes), sparseDifferencesMax(pieceBytes), pieceBytes};
      size_t total = 0;
      for (int i = 0; i < 3; ++i) {
        frameSizes_[i] = static_cast<uint32_t>(readLittle(pending_.data() + 4 * i, 4));
        if (frameSizes_[i] > ZSTD_compressBound(most[i])) unreadable("a frame larger than its piece could need");
        total += frameSizes_[i];
      }
      inPieceHead_ = false;
      need_ = total;
    } else {
      decodePiece(decoded);
      inPieceHead_ = true;
      need_ = approximatePieceHeaderSize;
    }
    pending_.clear();
    // A piece's frames are bounded above; grown by doubling they could take twice as much.
    if (!inPieceHead_) pending_.reserve(need_);
    if (need_ == 0) {  // a piece with three empty frames: it can only be wrong, and is refused there
      decodePiece(decoded);
      inPieceHead_ = true;
      need_ = approximatePieceHeaderSize;
    }
  }
}

void ApproximatePatchDecoder::decodePiece(const Output& decoded) {
  const size_t pieceBytes = std::min<size_t>(pieceSize_, output_.size() - written_);
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  const std::string_view frames(pending_);
  // The steps first, their bytes let go before the other frames are decoded.
  size_t stepsSize = 0, diffSize = 0, extraSize = 0;
  auto stepBytes = decodeFrame(context.get(), frames.substr(0, frameSizes_[0]), stepsMax(pieceBytes), stepsSize, "steps");
  std::vector<ApproximateStep> steps;
  if (form_ == ApproximateForm::first) {
    if (stepsSize % approximateStepSize != 0) unreadable("steps: a step cut short");
    steps.resize(stepsSize / approximateStepSize);
    for (size_t i = 0; i < steps.size(); ++i) {
      const char* at = stepBytes.get() + i * approximateStepSize;
      steps[i] = ApproximateStep{static_cast<int64_t>(readLittle(at, 8)), static_cast<uint32_t>(readLittle(at + 8, 4)),
                                 static_cast<uint32_t>(readLittle(at + 12, 4))};
    }
  } else if (!unpackSteps(std::string_view(stepBytes.get(), stepsSize), pieceBytes, steps)) {
    unreadable("steps: not the steps they count");
  }
  stepBytes.reset();
  size_t sparseSize = 0;
  auto sparse = decodeFrame(context.get(), frames.substr(frameSizes_[0], frameSizes_[1]), sparseDifferencesMax(pieceBytes),
                            sparseSize, "differences");
  auto extra = decodeFrame(context.get(), frames.substr(size_t{frameSizes_[0]} + frameSizes_[1], frameSizes_[2]), pieceBytes,
                           extraSize, "new bytes");
  // Every output byte comes from one of the two: this alone keeps the steps inside the piece.
  diffSize = pieceBytes - extraSize;
  auto diff = std::make_unique_for_overwrite<char[]>(std::max<size_t>(diffSize, 1));
  if (sparseSize > 0 ? !expandDifferences(std::string_view(sparse.get(), sparseSize), diff.get(), diffSize) : diffSize > 0) {
    unreadable("differences that do not fill the piece");
  }
  sparse.reset();

  char* out = output_.data() + written_;
  const auto* old = reinterpret_cast<const unsigned char*>(reference_.data());
  const auto oldSize = static_cast<int64_t>(reference_.size());
  int64_t position = 0;
  size_t made = 0, diffAt = 0, extraAt = 0;
  for (const ApproximateStep& step : steps) {
    const auto [move, add, copy] = step;
    if (size_t{add} + copy == 0) unreadable("an empty step");
    // Checked against what is left rather than added up, so that no sum can overflow.
    if (move < -position || move > oldSize - position) unreadable("a step outside the old content");
    position += move;
    if (add > diffSize - diffAt || add > oldSize - position) unreadable("a step past its bytes");
    if (copy > extraSize - extraAt) unreadable("a step past its new bytes");
    const unsigned char* from = old + position;
    const char* difference = diff.get() + diffAt;
    if (form_ == ApproximateForm::first) {
      for (size_t i = 0; i < add; ++i) out[made + i] = static_cast<char>(from[i] + static_cast<unsigned char>(difference[i]));
    } else {
      // Signed differences with the carry of the byte before, as carriedDifferences makes them.
      int carry = 0;
      for (size_t i = 0; i < add; ++i) {
        const int sum = from[i] + static_cast<int8_t>(difference[i]) + carry;
        carry = sum < 0 ? -1 : sum > 255 ? 1 : 0;
        out[made + i] = static_cast<char>(sum);
      }
    }
    made += add;
    diffAt += add;
    position += static_cast<int64_t>(add);
    if (copy > 0) std::memcpy(out + made, extra.get() + extraAt, copy);
    made += copy;
    extraAt += copy;
  }
  if (made != pieceBytes) unreadable("a piece that ends early");
  written_ += pieceBytes;
  decoded(out, pieceBytes);
}

void ApproximatePatchDecoder::finish() const {
  if (inHeader_ || written_ != output_.size() || !pending_.empty() || !inPieceHead_) unreadable("the patch ends early");
}

}  // namespace quorvelle
