// Binary patches of the content store, stored as files/<new>.from-<old> and decoded as they arrive,
// in one of two forms told apart by their first four bytes: one zstd frame compressed with the old
// content as its reference prefix (what `zstd --patch-from=OLD NEW` writes), or the approximate-match
// form of update_patch_approx.h, which holds at most one piece of its own in memory. The decoder needs the old content whole and in place: it is mapped from a
// private copy of the old file (a clone where the file system can share blocks), since the old file
// is the live one, which an installer or the user may write in place or cut short meanwhile, and a
// page of a mapping that its file no longer covers kills the process. The result is decoded
// straight into its place, which serves the decoder as its window: no window on the heap. The
// decoder's window and its output are bounded by the sizes of the old file and of the signed
// entry, so a hostile patch costs no more memory or disk than the file itself. Each object is
// confined to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/update_patch_approx.h"
#include "platform/mapped_file.h"
#include "release/store_names.h"

namespace quorvelle {

// The old content a patch refers to: what a regular file held when the object was made, mapped
// read-only from a private copy for as long as the object lives. Whatever happens to the file
// meanwhile changes nothing here. May block while the copy is made.
class PatchReference {
 public:
  // Nothing when `file` is no usable reference: a link (never followed), not a regular file,
  // empty, unreadable or gone, or when no copy can be made in `scratch`, a folder of this
  // account's own (the copy leaves no name there). A patch is only an optimisation, so none of
  // these is an error.
  static std::optional<PatchReference> open(const std::filesystem::path& file, const std::filesystem::path& scratch);

  std::string_view bytes() const { return {mapped_.data(), mapped_.size()}; }
  // SHA-256 of the mapped bytes, lower-case hex. Reads the whole file.
  std::string sha256() const;
  // Lets the pages read so far go; they are read in again when needed (platform::MappedFile::release).
  void release() const { mapped_.release(); }

 private:
  explicit PatchReference(platform::MappedFile mapped) : mapped_(std::move(mapped)) {}
  platform::MappedFile mapped_;
};

// Decodes one patch of either form against `reference` into `output`, whose size is the signed
// entry's: the patch must declare exactly that many bytes and never writes beyond them. Throws UpdateError
// "size_mismatch" when the frame declares another size, declares none, or would write more, and
// "patch_unreadable" (detail: why) for anything else the decoder refuses, a window larger than
// the reference and the result together included. `reference` and `output` must outlive the
// object; nothing but the decoder may write to `output` meanwhile.
class UpdatePatch {
 public:
  // The bytes just decoded, in place in the output.
  using Output = std::function<void(const char* data, size_t size)>;

  UpdatePatch(std::string_view reference, std::span<char> output);
  ~UpdatePatch();
  UpdatePatch(const UpdatePatch&) = delete;
  UpdatePatch& operator=(const UpdatePatch&) = delete;

  // Feeds the next patch bytes; `decoded` sees the output bytes as they are written.
  void feed(const char* data, size_t size, const Output& decoded);
  // Throws unless the frame ended, with nothing after it.
  void finish() const;

  // The largest window log a patch of a `referenceSize`-byte file into a `size`-byte one may ask for.
  static int windowLogMax(int64_t referenceSize, int64_t size);

 private:
  void decode(const char* data, size_t size, const Output& decoded);

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  std::string_view reference_;
  std::span<char> output_;
  std::unique_ptr<ApproximatePatchDecoder> approximate_;  // once the first bytes named that form
  int64_t size_;
  std::string header_;  // the frame's first bytes until its header is complete and checked
  bool checked_ = false;
  bool ended_ = false;
};

}  // namespace quorvelle
