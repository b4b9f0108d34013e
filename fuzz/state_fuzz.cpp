// UpdateState::load of a state file holding any bytes. load never throws; a loaded state saves and
// loads back equal; a file that does not decode loads as the default state.
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "quorvelle/location/update_state.h"
#include "base/json.h"
#include "tests/testing/temp_dir.h"

using quorvelle::UpdateState;
namespace fs = std::filesystem;

namespace {

UpdateState loadCatching(const fs::path& file) {
  try {
    return UpdateState::load(file);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "load threw: %s\n", error.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvelle::testing::TempDir folder;
  static const fs::path input = folder / "work" / "state.json";
  static const fs::path saved = folder / "again" / "state.json";

  quorvelle::testing::writeFile(input, quorvelle::fuzz::asText(data, size));
  UpdateState state = loadCatching(input);

  // Whatever was loaded came out of a JSON reader, so it can be written and read back unchanged.
  state.save(saved);
  FUZZ_CHECK(loadCatching(saved) == state);

  // A text that is not a JSON object is a damaged file: nothing of it is used.
  bool isObject = true;
  try {
    (void)quorvelle::base::parseJsonObject(quorvelle::fuzz::asText(data, size));
  } catch (const quorvelle::base::JsonError&) {
    isObject = false;
  }
  if (!isObject) FUZZ_CHECK(state == UpdateState());

  // record keeps the skip list free of the version it adds twice.
  UpdateState recorded = state;
  recorded.record(quorvelle::UpdateOutcome::rolledBack, "9.9.9", "");
  recorded.record(quorvelle::UpdateOutcome::rolledBack, "9.9.9", "");
  size_t times = 0;
  for (const auto& version : recorded.skipVersions) times += version == "9.9.9";
  size_t before = 0;
  for (const auto& version : state.skipVersions) before += version == "9.9.9";
  FUZZ_CHECK(times == (before == 0 ? 1 : before));
  FUZZ_CHECK(!recorded.lastShown && recorded.madePrevious == state.madePrevious);
  return 0;
}
