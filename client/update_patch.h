// Binary patches of the content store: one zstd frame compressed with the old content as its
// reference prefix (what `zstd --patch-from=OLD NEW` writes), stored as files/<new>.from-<old> and
// decoded as it arrives. The old file is mapped read-only, never copied; the decoder's window and
// its output are bounded by the sizes of the old file and of the signed entry, so a hostile patch
// costs no more memory or disk than the file itself. Each object is confined to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "release/store_names.h"

namespace quorvelle {

// The old content a patch refers to: a regular file with content, mapped read-only for as long
// as the object lives. The file must not shrink meanwhile (the installer only ever renames).
class PatchReference {
 public:
  // Nothing when `file` is no usable reference: a link (never followed), not a regular file,
  // empty, unreadable or gone. A patch is only an optimisation, so none of these is an error.
  static std::optional<PatchReference> open(const std::filesystem::path& file);

  PatchReference(PatchReference&& other) noexcept;
  PatchReference& operator=(PatchReference&& other) = delete;
  PatchReference(const PatchReference&) = delete;
  PatchReference& operator=(const PatchReference&) = delete;
  ~PatchReference();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  // SHA-256 of the mapped bytes, lower-case hex. Reads the whole file.
  std::string sha256() const;

 private:
  PatchReference(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Decodes one patch against `reference` into exactly `size` bytes. Throws UpdateError
// "size_mismatch" when the frame declares another size, declares none, or would write more, and
// "patch_unreadable" (detail: why) for anything else the decoder refuses, a window larger than
// the reference and the result together included. `reference` must outlive the object.
class UpdatePatch {
 public:
  using Output = std::function<void(const char* data, size_t size)>;

  UpdatePatch(std::string_view reference, int64_t size);
  ~UpdatePatch();
  UpdatePatch(const UpdatePatch&) = delete;
  UpdatePatch& operator=(const UpdatePatch&) = delete;

  // Feeds the next patch bytes; `output` gets the decoded bytes as they come.
  void feed(const char* data, size_t size, const Output& output);
  // Throws unless the frame ended, with nothing after it.
  void finish() const;

  // The largest window log a patch of a `referenceSize`-byte file into a `size`-byte one may ask for.
  static int windowLogMax(int64_t referenceSize, int64_t size);

 private:
  void decode(const char* data, size_t size, const Output& output);

  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
  int64_t size_;
  int64_t written_ = 0;
  std::string header_;  // the frame's first bytes until its header is complete and checked
  bool checked_ = false;
  bool ended_ = false;
};

}  // namespace quorvelle
