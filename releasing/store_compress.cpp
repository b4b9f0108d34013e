#include "releasing/store_compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/errors.h"
#include "platform/files.h"
#include "base/sha256.h"
#include "platform/unique_fd.h"
#include "release/update_files.h"

namespace quorvelle {

namespace {

namespace fs = std::filesystem;

constexpr size_t chunkSize = UpdateFiles::chunkSize;
constexpr size_t outputSize = 256 * 1024;

// Measured on this machine's shared libraries and data: brotli's best (11) sends 3.8 % fewer bytes
// than 10 at 1.75 times its time, and 9 sends 13 % more at a tenth of it; 10 keeps the bytes on the
// wire close to the best. Files up to 1 MiB keep 11, whose time is small there and whose use of
// the built-in dictionary is what makes a short text smaller at all. Clients that accept brotli
// never get the .gz copy, and gzip 9 takes four times as long as 6 for 0.7 % fewer bytes.
constexpr int64_t brotliBestUpTo = 1 << 20;
constexpr int brotliQuality = 10;
constexpr int gzipLevel = 6;

// Takes `size` bytes of output; false stops the stream (a decoded copy past its limit).
using Sink = std::function<bool(const uint8_t* data, size_t size)>;

// Fills `buffer` unless the file ends first; short reads of a pipe-like file system are retried.
size_t readChunk(int fd, uint8_t* buffer, const fs::path& path) {
  return platform::readFully(fd, reinterpret_cast<char*>(buffer), chunkSize, path);
}

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses `size` more bytes; `last` ends the stream.
  virtual void encode(const uint8_t* data, size_t size, bool last, const Sink& sink) = 0;
};

class BrotliEncoder final : public Encoder {
 public:
  explicit BrotliEncoder(int64_t size) : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
    // A window no larger than the file loses nothing and spares small files the memory of 16 MiB.
    int lgwin = BROTLI_MIN_WINDOW_BITS;
    while (lgwin < BROTLI_MAX_WINDOW_BITS && (int64_t{1} << lgwin) - 16 < size) ++lgwin;
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, size <= brotliBestUpTo ? BROTLI_MAX_QUALITY : brotliQuality);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN, static_cast<uint32_t>(lgwin));
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<uint32_t>(std::min<int64_t>(size, 1 << 30)));
  }

  void encode(const uint8_t* data, size_t size, bool last, const Sink& sink) override {
    size_t availableIn = size;
    const uint8_t* next = data;
    BrotliEncoderOperation operation = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    for (;;) {
      size_t availableOut = 0;  // output is taken from the encoder's own buffer below
      if (!BrotliEncoderCompressStream(state_.get(), operation, &availableIn, &next, &availableOut, nullptr, nullptr)) {
        throw std::runtime_error("brotli cannot compress");
      }
      while (BrotliEncoderHasMoreOutput(state_.get())) {
        size_t n = 0;
        const uint8_t* out = BrotliEncoderTakeOutput(state_.get(), &n);
        if (!sink(out, n)) return;
      }
      if (last ? BrotliEncoderIsFinished(state_.get()) != 0 : availableIn == 0) return;
    }
  }

 private:
  struct Free {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
  };
  std::unique_ptr<BrotliEncoderState, Free> state_;
};

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() : out_(outputSize) {
    // 16 on top of the window bits asks for the gzip wrapper, which gzip_static serves.
    if (deflateInit2(&stream_, gzipLevel, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~GzipEncoder() override { deflateEnd(&stream_); }

  void encode(const uint8_t* data, size_t size, bool last, const Sink& sink) override {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int result = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib cannot compress");
      if (!sink(out_.data(), out_.size() - stream_.avail_out)) return;
      if (last ? result == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0) return;
    }
  }

 private:
  z_stream stream_{};
  std::vector<uint8_t> out_;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // False when the bytes are not a valid stream, continue past its end, or `sink` said stop.
  virtual bool decode(const uint8_t* data, size_t size, const Sink& sink) = 0;
  bool finished() const { return finished_; }

 protected:
  bool finished_ = false;
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
  }

  bool decode(const uint8_t* data, size_t size, const Sink& sink) override {
    size_t availableIn = size;
    const uint8_t* next = data;
    for (;;) {
      size_t availableOut = 0;
      BrotliDecoderResult result =
          BrotliDecoderDecompressStream(state_.get(), &availableIn, &next, &availableOut, nullptr, nullptr);
      if (result == BROTLI_DECODER_RESULT_ERROR) return false;
      while (BrotliDecoderHasMoreOutput(state_.get())) {
        size_t n = 0;
        const uint8_t* out = BrotliDecoderTakeOutput(state_.get(), &n);
        if (!sink(out, n)) return false;
      }
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        finished_ = true;
        return availableIn == 0;
      }
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }

 private:
  struct Free {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
  };
  std::unique_ptr<BrotliDecoderState, Free> state_;
};

class GzipDecoder final : public Decoder {
 public:
  GzipDecoder() : out_(outputSize) {
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw std::bad_alloc();  // gzip only, not zlib
  }
  ~GzipDecoder() override { inflateEnd(&stream_); }

  bool decode(const uint8_t* data, size_t size, const Sink& sink) override {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      int result = inflate(&stream_, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
      if (!sink(out_.data(), out_.size() - stream_.avail_out)) return false;
      if (result == Z_STREAM_END) {
        // A second gzip member is valid gzip, but not what the store writes.
        finished_ = true;
        return stream_.avail_in == 0;
      }
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

 private:
  z_stream stream_{};
  std::vector<uint8_t> out_;
};

// The order-0 entropy of the start of the file: when its bytes are close to evenly spread, no
// coder saves enough to pay for a copy, and brotli's best is slow. A byte count costs less than
// hashing the same bytes, where deflating them cost several times more; on this machine's
// libraries and data it skips no file that deflate at its fastest would have compressed by 3 %.
bool worthCompressing(const uint8_t* data, size_t size) {
  const size_t sample = std::min<size_t>(size, 64 * 1024);
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < sample; ++i) ++counts[data[i]];
  double bits = 0;
  for (uint32_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(sample);
    bits -= p * std::log2(p);
  }
  // 3 % under 8 bits a byte; a short file cannot show more than log2 of its length, so it is tried.
  return bits < 8 * 0.97;
}

// One copy being written: its file stays only while it is smaller than the plain file.
struct PendingCopy {
  StoreEncoding encoding;
  fs::path path;
  platform::UniqueFd fd;
  std::unique_ptr<Encoder> encoder;
  int64_t written = 0;

  void drop() {
    fd.reset();
    encoder.reset();
    platform::removeFile(path);
  }
};

}  // namespace

const char* suffixOf(StoreEncoding encoding) { return encoding == StoreEncoding::brotli ? ".br" : ".gz"; }

std::vector<StoreEncoding> writeCompressedCopies(const fs::path& from, int64_t size,
                                                 const std::function<fs::path(StoreEncoding)>& to) {
  platform::UniqueFd source = platform::openForReading(from);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunkSize);
  size_t n = readChunk(source.get(), buffer.get(), from);
  if (n == 0 || !worthCompressing(buffer.get(), n)) return {};

  std::vector<PendingCopy> copies;
  try {
    for (StoreEncoding encoding : storeEncodings) {
      PendingCopy copy{encoding, to(encoding), {}, {}, 0};
      copy.fd = platform::createNewFile(copy.path, 0644);
      if (encoding == StoreEncoding::brotli) {
        copy.encoder = std::make_unique<BrotliEncoder>(size);
      } else {
        copy.encoder = std::make_unique<GzipEncoder>();
      }
      copies.push_back(std::move(copy));
    }
    auto live = [&] {
      return std::any_of(copies.begin(), copies.end(), [](const PendingCopy& c) { return c.encoder != nullptr; });
    };
    // The last call has no input and only ends the streams.
    for (bool last = false; live(); last = n == 0) {
      for (PendingCopy& copy : copies) {
        if (!copy.encoder) continue;
        copy.encoder->encode(buffer.get(), n, last, [&](const uint8_t* data, size_t count) {
          copy.written += static_cast<int64_t>(count);
          if (copy.written >= size) return false;
          platform::writeAll(copy.fd.get(), reinterpret_cast<const char*>(data), count, copy.path);
          return true;
        });
        if (copy.written >= size) copy.drop();
      }
      if (last) break;
      n = readChunk(source.get(), buffer.get(), from);
    }
    std::vector<StoreEncoding> written;
    for (PendingCopy& copy : copies) {
      if (!copy.encoder) continue;
      if (copy.fd.close() != 0) base::throwErrno(errno, "cannot close", copy.path);
      written.push_back(copy.encoding);
    }
    return written;
  } catch (...) {
    for (PendingCopy& copy : copies) copy.drop();
    throw;
  }
}

std::optional<DecodedCopy> decodeCopy(const fs::path& file, StoreEncoding encoding, int64_t limit) {
  platform::UniqueFd fd = platform::openForReading(file);
  std::unique_ptr<Decoder> decoder;
  if (encoding == StoreEncoding::brotli) {
    decoder = std::make_unique<BrotliDecoder>();
  } else {
    decoder = std::make_unique<GzipDecoder>();
  }
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(chunkSize);
  base::Sha256 hasher;
  int64_t total = 0;
  auto sink = [&](const uint8_t* data, size_t count) {
    total += static_cast<int64_t>(count);
    if (total > limit) return false;
    hasher.update(data, count);
    return true;
  };
  while (size_t n = readChunk(fd.get(), buffer.get(), file)) {
    if (decoder->finished() || !decoder->decode(buffer.get(), n, sink)) return std::nullopt;
  }
  if (!decoder->finished()) return std::nullopt;
  auto digest = hasher.finish();
  return DecodedCopy{total, base::hexOf(digest.data(), digest.size())};
}

}  // namespace quorvelle
