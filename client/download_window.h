// The window that staging's downloads go through: a list worked in order by up to `window`
// threads, of which at most `largeWindow` hold a large body (a file of 1 MiB or more, or a
// patch) at a time, given their places in list order. The first failure cancels the group and no
// new download starts after it. Internal to the client.
#pragma once

#include <cstddef>
#include <functional>

#include "quorvelle/client/http_session.h"

namespace quorvelle {

struct DownloadWindow {
  size_t window = 0;       // downloads in flight at most
  size_t largeWindow = 0;  // large bodies among them at most
};

// Calls `download(position, group)` for every position of a list of `count`, each with the group's
// cancellation, which the first failure sets. `isLarge(position)` says which need a large place.
// A failed download keeps its place, so that no waiting large body starts before the group is
// cancelled. Rethrows the first failure; a cancelled TransportError when `cancel` was set. Blocks.
void runDownloadWindow(size_t count, const DownloadWindow& limits, const std::function<bool(size_t position)>& isLarge,
                       const std::function<void(size_t position, const Cancellation* group)>& download,
                       const Cancellation* cancel);

}  // namespace quorvelle
