#include "releasing/store_patch_approx.h"

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/update_patch_approx.h"

namespace quorvelle {

namespace {

// Chosen by measurement (bench/patch_size_bench.sh): the three streams of a piece are small and
// made on every core at once, so the strongest ordinary level costs little.
constexpr int streamLevel = 19;

void putLittle(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// The old content with its suffix array, searched for the longest exact match of a new run.
class OldIndex {
 public:
  explicit OldIndex(std::string_view old)
      : old_(reinterpret_cast<const uint8_t*>(old.data())),
        size_(static_cast<int64_t>(old.size())),
        array_(std::make_unique_for_overwrite<saidx_t[]>(old.size())) {
    if (divsufsort(old_, array_.get(), static_cast<saidx_t>(size_)) != 0) throw std::bad_alloc();
    // Where the suffixes of each two first bytes begin in the array: counted in one pass, in
    // sorted order, with the last suffix (one byte only) before every longer one of its byte.
    if (size_ < 2) return;
    buckets_ = std::make_unique<saidx_t[]>(bucketCount + 1);
    for (int64_t i = 0; i + 1 < size_; ++i) ++buckets_[key(old_ + i) + 1];
    for (size_t k = 0; k < bucketCount; ++k) buckets_[k + 1] += buckets_[k];
    lastByteKey_ = size_t{old_[size_ - 1]} << 8;
  }

  const uint8_t* bytes() const { return old_; }
  int64_t size() const { return size_; }

  // The length of the longest prefix of `target` (`length` bytes) found in the old content, and
  // where: a binary search over the sorted suffixes, ending at the two that bracket it.
  int64_t longest(const uint8_t* target, int64_t length, int64_t& at) const {
    int64_t low = 0, high = size_ - 1;
    // A target of two bytes or more whose first two occur in the old content is matched among the
    // suffixes that start with them: the same answer in fewer steps, each a cache miss
    // (measured: the scan takes 0.6 of the time it took without).
    if (buckets_ && length >= 2) {
      const size_t k = key(target);
      if (buckets_[k + 1] > buckets_[k]) {
        // The last suffix, one byte only, sorts before every longer one that starts with its byte.
        const int64_t shift = k >= lastByteKey_ ? 1 : 0;
        low = buckets_[k] + shift;
        high = buckets_[k + 1] - 1 + shift;
      }
    }
    while (high - low >= 2) {
      const int64_t middle = low + (high - low) / 2;
      const int64_t from = array_[middle];
      if (std::memcmp(old_ + from, target, static_cast<size_t>(std::min(size_ - from, length))) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const int64_t lowLength = common(array_[low], target, length);
    const int64_t highLength = common(array_[high], target, length);
    at = lowLength >= highLength ? array_[low] : array_[high];
    return std::max(lowLength, highLength);
  }

 private:
  int64_t common(int64_t from, const uint8_t* target, int64_t length) const {
    const int64_t most = std::min(size_ - from, length);
    int64_t n = 0;
    while (n < most && old_[from + n] == target[n]) ++n;
    return n;
  }

  static constexpr size_t bucketCount = size_t{1} << 16;
  static size_t key(const uint8_t* at) { return size_t{at[0]} << 8 | at[1]; }

  const uint8_t* old_;
  int64_t size_;
  std::unique_ptr<saidx_t[]> array_;
  // For each key, how many suffixes of two bytes or more have a smaller one (bucketCount + 1);
  // none below two old bytes.
  std::unique_ptr<saidx_t[]> buckets_;
  size_t lastByteKey_ = 0;  // the first key of the last byte
};

// One piece's three streams before compression.
struct PieceStreams {
  std::vector<ApproximateStep> steps;
  std::string differences, extra;
};

// Scans new bytes [start, end) against `index`: each match found exactly is extended both ways
// while at least half of its bytes still agree, so code whose addresses moved becomes differences,
// mostly zeros, instead of new bytes. Matches reach neither before nor past the piece.
PieceStreams scanPiece(const OldIndex& index, const uint8_t* neu, int64_t start, int64_t end, ApproximateForm form) {
  const uint8_t* old = index.bytes();
  const int64_t oldSize = index.size();
  auto agrees = [&](int64_t newAt, int64_t oldAt) { return oldAt >= 0 && oldAt < oldSize && old[oldAt] == neu[newAt]; };

  PieceStreams out;
  // A piece starts out aligned with the same place in the old content, as the file itself does:
  // where that alignment keeps agreeing, no match found is better than it, and the piece must then
  // be extended from there, not from the start of the old content.
  int64_t scan = start, length = 0, position = 0;
  int64_t lastScan = start, lastPosition = std::min(start, oldSize), lastOffset = lastPosition - start;
  int64_t decoderPosition = 0;  // where the reader stands in the old content after the steps so far
  while (scan < end) {
    int64_t oldScore = 0;
    int64_t scored = scan += length;
    for (; scan < end; ++scan) {
      length = index.longest(neu + scan, end - scan, position);
      for (; scored < scan + length; ++scored) {
        if (agrees(scored, scored + lastOffset)) ++oldScore;
      }
      // A match no better than going on where the last one left off is not worth a step.
      if ((length == oldScore && length != 0) || length > oldScore + 8) break;
      if (agrees(scan, scan + lastOffset)) --oldScore;
    }
    if (length == oldScore && scan != end) continue;

    // How far the last match carries forward, and the new one backward, with more agreeing bytes
    // than not.
    int64_t forward = 0;
    for (int64_t i = 0, score = 0, best = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
      if (old[lastPosition + i] == neu[lastScan + i]) ++score;
      ++i;
      if (score * 2 - i > best * 2 - forward) {
        best = score;
        forward = i;
      }
    }
    int64_t backward = 0;
    if (scan < end) {
      for (int64_t i = 1, score = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
        if (old[position - i] == neu[scan - i]) ++score;
        if (score * 2 - i > best * 2 - backward) {
          best = score;
          backward = i;
        }
      }
    }
    if (lastScan + forward > scan - backward) {  // the two overlap: split where the most agree
      const int64_t overlap = lastScan + forward - (scan - backward);
      int64_t score = 0, best = 0, split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (neu[lastScan + forward - overlap + i] == old[lastPosition + forward - overlap + i]) ++score;
        if (neu[scan - backward + i] == old[position - backward + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    const int64_t copy = scan - backward - (lastScan + forward);
    if (forward + copy > 0) {
      out.steps.push_back(ApproximateStep{lastPosition - decoderPosition, static_cast<uint32_t>(forward), static_cast<uint32_t>(copy)});
      if (form == ApproximateForm::first) {
        for (int64_t i = 0; i < forward; ++i) {
          out.differences += static_cast<char>(neu[lastScan + i] - old[lastPosition + i]);
        }
      } else {
        carriedDifferences(old + lastPosition, neu + lastScan, static_cast<size_t>(forward), out.differences);
      }
      out.extra.append(reinterpret_cast<const char*>(neu + lastScan + forward), static_cast<size_t>(copy));
      decoderPosition = lastPosition + forward;
    }
    lastScan = scan - backward;
    lastPosition = position - backward;
    lastOffset = position - scan;
  }
  const auto pieceBytes = static_cast<size_t>(end - start);
  if (out.steps.size() > approximateStepsMax(pieceBytes) / approximateStepSize) {
    // More steps than a reader takes: the piece goes as it is.
    out = PieceStreams{};
    out.steps.push_back(ApproximateStep{0, 0, static_cast<uint32_t>(pieceBytes)});
    out.extra.assign(reinterpret_cast<const char*>(neu + start), pieceBytes);
  }
  return out;
}

std::string compressStream(ZSTD_CCtx* context, const std::string& bytes) {
  if (bytes.empty()) return {};
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const size_t size = ZSTD_compressCCtx(context, frame.data(), frame.size(), bytes.data(), bytes.size(), streamLevel);
  if (ZSTD_isError(size)) throw std::runtime_error(std::string("zstd cannot compress a patch piece: ") + ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// One piece as it is written: the sizes of its three frames, then the frames.
std::string encodePiece(ZSTD_CCtx* context, const PieceStreams& streams, ApproximateForm form) {
  std::string steps;
  if (form == ApproximateForm::first) {
    for (const ApproximateStep& step : streams.steps) {
      putLittle(steps, static_cast<uint64_t>(step.move), 8);
      putLittle(steps, step.add, 4);
      putLittle(steps, step.copy, 4);
    }
  } else {
    steps = packSteps(streams.steps);
  }
  const std::string frames[3] = {compressStream(context, steps), compressStream(context, sparseDifferences(streams.differences)),
                                 compressStream(context, streams.extra)};
  std::string piece;
  for (const std::string& frame : frames) putLittle(piece, frame.size(), 4);
  for (const std::string& frame : frames) piece += frame;
  return piece;
}

}  // namespace

std::optional<std::string> makeApproximatePatch(std::string_view from, std::string_view to, size_t limit, unsigned threads,
                                                ApproximateForm form) {
  if (from.empty() || to.empty() || from.size() > approximatePatchOldMax || limit < approximatePatchHeaderSize) {
    return std::nullopt;
  }
  const OldIndex index(from);
  const auto* neu = reinterpret_cast<const uint8_t*>(to.data());
  const size_t pieces = (to.size() + approximatePatchPiece - 1) / approximatePatchPiece;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, pieces));

  std::vector<std::string> encoded(pieces);
  std::atomic<size_t> next{0};
  std::atomic<size_t> total{approximatePatchHeaderSize};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::atomic_flag errorTaken;
  auto work = [&] {
    try {
      std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
      if (!context) throw std::bad_alloc();
      // A patch that outgrows its allowance stops every worker at its next piece.
      for (size_t piece; !failed && (piece = next++) < pieces;) {
        const auto start = static_cast<int64_t>(piece * approximatePatchPiece);
        const auto end = static_cast<int64_t>(std::min(to.size(), (piece + 1) * approximatePatchPiece));
        encoded[piece] = encodePiece(context.get(), scanPiece(index, neu, start, end, form), form);
        if ((total += encoded[piece].size()) > limit) failed = true;
      }
    } catch (...) {
      if (!errorTaken.test_and_set()) error = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
  }
  if (error) std::rethrow_exception(error);
  if (failed) return std::nullopt;

  std::string patch(form == ApproximateForm::first ? firstApproximatePatchMagic : approximatePatchMagic);
  putLittle(patch, to.size(), 8);
  putLittle(patch, approximatePatchPiece, 4);
  patch.reserve(total);
  for (const std::string& piece : encoded) patch += piece;
  return patch;
}

}  // namespace quorvelle
