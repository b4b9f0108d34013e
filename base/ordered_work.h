// A list worked through in order by a few threads, as staging downloads files and the reuse pass
// hashes them: items start in list order, and after the first that fails no new one starts, so a
// caller meets the same first failure a walk in order would.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvelle::base {

// Calls `work(i)` for i = 0, 1, ... `count` - 1 on up to `workers` threads, started here and joined
// before it returns (on the calling thread when one suffices); each thread takes the next index as
// soon as its last one is done. Once `work` returns false or throws for an index, no thread takes
// another. `stop`, when given, is called once as soon as the first exception is thrown, so that the
// calls still running can end early; that exception, or one from starting a thread, is rethrown
// after every thread ended. Blocks.
void forEachInOrder(size_t count, size_t workers, const std::function<bool(size_t index)>& work,
                    const std::function<void()>& stop = {});

}  // namespace quorvelle::base
