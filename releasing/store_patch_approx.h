// Makes store patches of the approximate-match form (client/update_patch_approx.h): a suffix array
// over the old content, then each piece of the new content scanned for matches that may differ in a
// few bytes, on every core against that one array. Memory: the array takes 4 bytes per old byte
// (and 256 KiB where each pair of first bytes starts in it),
// the contents are read where they lie (mapped, never copied), and each worker holds one piece's
// buffers and zstd coder (about 60 MiB each at the level used), so about 5 times the old content
// with the mapped pages, plus that per core; above approximatePatchOldMax old bytes the form is
// not made. May block; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/update_patch_approx.h"

namespace quorvelle {

// The largest old content the form is made from: its suffix array alone takes 4 times as much.
inline constexpr size_t approximatePatchOldMax = size_t{512} << 20;

// New bytes per piece: the unit of work of one core and what a client decodes at once.
inline constexpr size_t approximatePatchPiece = size_t{4} << 20;

// The patch of that form from `from` to `to`, or nothing when either is empty, `from` is larger
// than approximatePatchOldMax, or the patch would be larger than `limit` bytes. `threads` 0 uses
// every core. `form`: the second, which sign publishes; the first only to show that readers still
// take what published stores hold.
std::optional<std::string> makeApproximatePatch(std::string_view from, std::string_view to, size_t limit,
                                                unsigned threads = 0, ApproximateForm form = ApproximateForm::second);

}  // namespace quorvelle
