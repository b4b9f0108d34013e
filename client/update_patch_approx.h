// The approximate-match form of a store patch, made where it is clearly smaller than the zstd form:
// the new content is cut into pieces, and each piece is a list of steps that either add a run of
// difference bytes to a run of the old content (code that moved shifts many addresses by a little,
// which exact matching cannot express) or copy new bytes as they are. Each piece's steps, its
// difference bytes and its new bytes are three zstd frames of their own, so a piece is decoded on
// its own, with memory bounded by the piece, never by the file.
//
// Layout, little-endian: the magic "QVA2" (neither a zstd frame nor a skippable one, so the two
// forms are told apart by their first four bytes), the new size (8 bytes), the piece size (4 bytes),
// then for each piece the compressed sizes of its three frames (4 bytes each) and the frames:
// steps, difference bytes, new bytes. A frame of size 0 stands for no bytes. Counts are 7-bit
// groups, low first. The steps are their number, then each step's move of the position in the old
// content (signed, zigzag: 2n for n, 2n-1 for -n), then each one's count of bytes to add, then each
// one's count of new bytes to copy: alike values side by side, which zstd packs tighter. The
// difference bytes, mostly zeros, are written sparse: how many are not zero, then for each the
// count of zeros before it, then their values. A difference byte is signed and added with the
// carry of the byte before within its step (-1, 0 or 1), so that an address that moved by a little
// differs in its lowest byte only, whatever carries it causes. Each piece starts at position 0 of
// the old content. The zstd command line cannot read this form.
//
// Readers also take the first form, "QVA1", which published stores hold: the same layout, but
// each step is 16 bytes (the move as 8 bytes, the two counts as 4 bytes each) and differences are
// added byte by byte without a carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle {

// What writers make, and the first form, which readers still take.
inline constexpr std::string_view approximatePatchMagic{"QVA2", 4};
inline constexpr std::string_view firstApproximatePatchMagic{"QVA1", 4};

enum class ApproximateForm { first, second };
// Bytes before the first piece: the magic, the new size and the piece size.
inline constexpr size_t approximatePatchHeaderSize = 16;
// Bytes before each piece's frames: their three sizes.
inline constexpr size_t approximatePieceHeaderSize = 12;
// Bytes of one step of the first form; a step of the second takes at most approximateStepSize + 4.
inline constexpr size_t approximateStepSize = 16;
// The piece sizes a reader accepts: a piece's buffers are what decoding holds in memory.
inline constexpr uint32_t approximatePieceMin = 64 << 10;
inline constexpr uint32_t approximatePieceMax = 8 << 20;

// The sparse form of `differences`, and back: nothing unless `sparse` describes exactly `size`
// bytes, so a hostile count can neither overflow nor write past them.
std::string sparseDifferences(std::string_view differences);
bool expandDifferences(std::string_view sparse, char* out, size_t size);

// Whether `bytes` begins as a patch of the approximate form, either of them.
bool isApproximatePatch(std::string_view bytes);

// The most step bytes of the first form a piece of `pieceBytes` new bytes may carry, one step per
// 16 new bytes: writers fall back to copying a piece whole rather than describe it in more steps.
size_t approximateStepsMax(size_t pieceBytes);

// The same bound for the second form, whose steps take at most 20 bytes each and their number.
size_t packedStepsMax(size_t pieceBytes);

// One step of a piece, and the steps of the second form as written and read: false unless
// `bytes` holds exactly the steps it counts, at most approximateStepsMax(pieceBytes) / 16 of them,
// none adding or copying more than `pieceBytes`.
struct ApproximateStep {
  int64_t move = 0;
  uint32_t add = 0;
  uint32_t copy = 0;
};
std::string packSteps(const std::vector<ApproximateStep>& steps);
bool unpackSteps(std::string_view bytes, size_t pieceBytes, std::vector<ApproximateStep>& steps);

// The difference bytes of the second form that turn `old` into `fresh` (`size` bytes each), carried
// as the reader carries them.
void carriedDifferences(const unsigned char* old, const unsigned char* fresh, size_t size, std::string& out);

// The most bytes the sparse difference bytes of a piece of `pieceBytes` new bytes may take.
size_t sparseDifferencesMax(size_t pieceBytes);

// Decodes one patch of the approximate form, fed in any cuts, against `reference` into `output`,
// whose size is the signed entry's. Every value is checked before it is used: the declared size
// must be the output's, a piece may neither read outside the reference nor write outside its own
// part of the output, and each frame must decode to exactly what its piece needs. Throws UpdateError
// "size_mismatch" when the patch declares another size or would write more, "patch_unreadable"
// (detail: why) for anything else. Holds at most one piece's frames and their decoded bytes.
// `reference` and `output` must outlive the object. Confined to one thread.
class ApproximatePatchDecoder {
 public:
  using Output = std::function<void(const char* data, size_t size)>;

  ApproximatePatchDecoder(std::string_view reference, std::span<char> output);

  // Feeds the next patch bytes; `decoded` sees each piece's output once it is whole.
  void feed(const char* data, size_t size, const Output& decoded);
  // Throws unless the last piece ended, with nothing after it.
  void finish() const;

 private:
  void decodePiece(const Output& decoded);
  size_t stepsMax(size_t pieceBytes) const;

  std::string_view reference_;
  std::span<char> output_;
  std::string pending_;     // the header or the piece being gathered
  size_t need_ = approximatePatchHeaderSize;
  bool inHeader_ = true;    // gathering the patch's header
  bool inPieceHead_ = false;
  ApproximateForm form_ = ApproximateForm::second;
  uint32_t pieceSize_ = 0;
  size_t written_ = 0;      // output bytes decoded so far
  uint32_t frameSizes_[3] = {};
};

}  // namespace quorvelle
