// Precompressed copies of content store files, files/<sha256>.br and files/<sha256>.gz, which a web
// server sends as they are to clients that accept the encoding (nginx's brotli_static and
// gzip_static). The plain file stays the store's truth; a copy is only ever a smaller way to send it.
// Streams in 1 MiB chunks; may block; any thread, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvelle {

enum class StoreEncoding { brotli, gzip };

// Every encoding the store keeps, in the order they are written and checked.
inline constexpr StoreEncoding storeEncodings[] = {StoreEncoding::brotli, StoreEncoding::gzip};

// ".br" or ".gz": what follows the SHA-256 in the copy's store name.
const char* suffixOf(StoreEncoding encoding);

// Compresses `from`, a complete file of `size` bytes, into `to(encoding)` for every store encoding,
// reading it once. A copy that is not smaller than `size` is dropped (its file removed) as soon as
// that is known, and so is every copy when a sample of the start hardly compresses: already
// compressed media would cost minutes of brotli for nothing. Returns the encodings written, not
// flushed (the store flushes once for all). Throws the platform's file errors after removing every
// file it created.
std::vector<StoreEncoding> writeCompressedCopies(const std::filesystem::path& from, int64_t size,
                                                 const std::function<std::filesystem::path(StoreEncoding)>& to);

struct DecodedCopy {
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Size and SHA-256 of what `file` decodes to. Nothing when it is not exactly one complete stream of
// `encoding` (trailing bytes included) or decodes to more than `limit` bytes, which stops a bomb
// early. Throws the platform's file errors.
std::optional<DecodedCopy> decodeCopy(const std::filesystem::path& file, StoreEncoding encoding, int64_t limit);

}  // namespace quorvelle
