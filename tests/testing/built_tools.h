// The paths of this build's two tools, for tests and benchmarks that run them as child processes.
// The target that includes this defines QUORVELLE_UPDATER_EXE and QUORVELLE_RELEASE_EXE and
// depends on both executables.
#pragma once

#include <string>

namespace quorvelle::testing {

inline const std::string updaterExe = QUORVELLE_UPDATER_EXE;
inline const std::string releaseExe = QUORVELLE_RELEASE_EXE;

}  // namespace quorvelle::testing
