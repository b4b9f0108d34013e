// The offer rule for releases that name the oldest system they run on, with the system's version
// moved through the platform seam.
#include <gtest/gtest.h>

#include "quorvelle/client/update_client.h"
#include "platform/os_version.h"

namespace quorvelle {
namespace {

struct SystemAt {
  explicit SystemAt(std::string version) { platform::overrideSystemVersion(std::move(version)); }
  ~SystemAt() { platform::overrideSystemVersion(std::nullopt); }
};

TEST(SystemVersionOffer, AReleaseForANewerSystemIsNotOffered) {
  struct Case {
    const char* system;
    const char* needs;
    bool offered;
  };
  const Case cases[] = {
      {"14.5", "", true},                // names no system
      {"14.5", "14", true},
      {"14.5", "14.5", true},
      {"14.5", "14.5.0", true},          // a missing number counts as 0
      {"14.5", "14.6", false},
      {"14.5", "15", false},
      {"14.10", "14.9", true},           // numbers, not text
      {"22.04", "22.10", false},         // a Linux VERSION_ID
      {"6.1.0-18-amd64", "6.2", false},  // a kernel release, read up to its first non-number
      {"6.1.0-18-amd64", "6.1", true},
      {"", "99", true},                  // a system that does not tell is not cut off
      {"rolling", "99", true},
  };
  const UpdateVersion running(1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " needs " + c.needs);
    SystemAt system(c.system);
    UpdateManifest manifest("kivran-mac", "2.0", "Contents/MacOS/Kivran");
    manifest.minSystemVersion = c.needs;
    manifest.mandatory = true;
    EXPECT_EQ(UpdateClient::offer(manifest, "envelope", running, UpdateState{}).has_value(), c.offered);
    auto unmet = UpdateClient::unmetSystem(manifest);
    EXPECT_EQ(!unmet.has_value(), c.offered);
    if (unmet) {
      EXPECT_EQ(*unmet, std::string("needs system ") + c.needs + " or later");
    }
  }
}

}  // namespace
}  // namespace quorvelle
