// A small disk for full-disk tests: the current test runs again in a child process inside a mount
// namespace of its own, with a tmpfs of a given size mounted on a fresh folder. The namespace
// dies with the child, so no mount outlives the test, even when it crashes. Needs root and
// util-linux's unshare; elsewhere the test is skipped with the reason.
//
//   TEST(FullDisk, Something) {
//     QUORVELLE_ON_SMALL_DISK(disk, 1 << 20);   // `disk` is the tmpfs folder, inside the child
//     ...
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvelle::testing {

struct SmallDiskRun {
  bool inside = false;          // true in the child: the body runs here, on `path`
  std::filesystem::path path;
  std::string skipReason;       // set in the parent when no namespace or tmpfs could be made
};

// In the parent: runs the current test in the child and adds the child's failures to this test.
SmallDiskRun runOnSmallDisk(uint64_t bytes);

// Changes the size of the tmpfs at `folder` (inside the child), for example to let a retry pass.
void resizeSmallDisk(const std::filesystem::path& folder, uint64_t bytes);

// Bytes still free on the file system holding `folder`.
uint64_t freeBytes(const std::filesystem::path& folder);

}  // namespace quorvelle::testing

#define QUORVELLE_ON_SMALL_DISK(folder, bytes)                                    \
  const ::quorvelle::testing::SmallDiskRun folder##Run_ =                         \
      ::quorvelle::testing::runOnSmallDisk(bytes);                                \
  if (!folder##Run_.inside) {                                                     \
    if (!folder##Run_.skipReason.empty()) GTEST_SKIP() << folder##Run_.skipReason; \
    return;                                                                       \
  }                                                                               \
  const std::filesystem::path& folder = folder##Run_.path
