// A patch as the release tool writes one: `fresh` compressed with `old` as its reference prefix,
// in a long window. Tests and benchmarks make their own instead of going through the tool.
#pragma once

#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorvelle::testing {

struct ZstdPatchOptions {
  int level = 6;
  bool declareSize = true;  // a frame without its content size is one a hostile server could send
};

inline std::string zstdPatch(const std::string& old, const std::string& fresh, ZstdPatchOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  int windowLog = 10;
  while ((size_t{1} << windowLog) < std::max(old.size(), fresh.size())) ++windowLog;
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog + 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.declareSize ? 1 : 0);
  ZSTD_CCtx_refPrefix(context, old.data(), old.size());
  std::string patch(ZSTD_compressBound(fresh.size()), '\0');
  size_t size = ZSTD_compress2(context, patch.data(), patch.size(), fresh.data(), fresh.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  patch.resize(size);
  return patch;
}

}  // namespace quorvelle::testing
