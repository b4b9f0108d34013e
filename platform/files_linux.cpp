#include "platform/files.h"

#include <fcntl.h>

namespace quorvelle::platform {

UniqueFd openForSequentialReading(const std::filesystem::path& path) {
  UniqueFd fd = openForReading(path);
  // Only a hint to read ahead harder; its failure changes nothing.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace quorvelle::platform
