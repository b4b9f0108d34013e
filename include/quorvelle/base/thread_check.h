// The thread an object is confined to: the one that made it. Functions of the object that may
// run only there start with assertHere(); a debug build aborts with a message when another thread
// calls one, other builds check nothing. To clang's thread-safety analysis the check is a
// capability, so a field marked QUORVELLE_GUARDED_BY(check) may be touched only after it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quorvelle/base/thread_annotations.h"

namespace quorvelle::base {

class QUORVELLE_CAPABILITY("thread") ThreadCheck {
 public:
  ThreadCheck() = default;
  ThreadCheck(const ThreadCheck&) = delete;
  ThreadCheck& operator=(const ThreadCheck&) = delete;

  void assertHere() const QUORVELLE_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (std::this_thread::get_id() != owner_) {
      std::fputs("quorvelle: called on another thread than the one the object is confined to\n", stderr);
      std::abort();
    }
#endif
  }

 private:
  // Kept in every build, so that the object's layout does not depend on NDEBUG.
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace quorvelle::base
