#include "releasing/trust_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"

namespace quorvelle {
namespace {

// When sign may use a key: the apps' keys hold it; or they lack it and the engineer waived the
// refusal; or they are a build's list that still holds only the repository's key, which says
// nothing about what the apps trust. A keys file given with --keys always decides.
TEST(TrustListTest, SigningKeyIsRefusedOnlyWhereTheKeysSpeakForTheApps) {
  auto held = UpdateSigner::generate();
  auto other = UpdateSigner::generate();
  const TrustList build{held->asKeys(), "this build's trusted keys", true};
  const TrustList file{held->asKeys(), "the keys file k.json", false};
  struct Case {
    const char* name;
    const TrustList& trust;
    const std::string& keyId;
    bool allow;
    bool repositoryBuild;
    bool refused;
    bool warned;
  };
  const Case cases[] = {
      {"held by the build", build, held->keyId(), false, false, false, false},
      {"held by the file", file, held->keyId(), false, true, false, false},
      {"lacking in the build", build, other->keyId(), false, false, true, false},
      {"lacking in the file", file, other->keyId(), false, false, true, false},
      {"lacking, allowed", build, other->keyId(), true, false, false, true},
      {"lacking in a repository-key build", build, other->keyId(), false, true, false, true},
      {"lacking in the file of a repository-key build", file, other->keyId(), false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto warning = checkSigningKey(c.keyId, c.trust, c.allow, c.repositoryBuild);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(warning.has_value(), c.warned);
      if (warning) {
        EXPECT_EQ(warning->rfind("warning: key " + c.keyId + " is not among " + c.trust.name, 0), 0u) << *warning;
      }
    } catch (const UpdateError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), "key_untrusted");
      EXPECT_EQ(e.detail()->rfind("key " + c.keyId + " is not among " + c.trust.name + " (" + held->keyId() + ")", 0), 0u)
          << *e.detail();
    }
  }
}

// Each key that signs is checked: a second key the list lacks refuses the release as the first
// would, whatever its place, and each key waived gives its own warning.
TEST(TrustListTest, EverySigningKeyMustBeHeld) {
  auto first = UpdateSigner::generate();
  auto second = UpdateSigner::generate();
  auto other = UpdateSigner::generate();
  auto bothKeys = first->asKeys();
  bothKeys->add(second->keyId(), second->publicKey());
  const TrustList both{bothKeys, "the keys file both.json", false};
  const TrustList firstOnly{first->asKeys(), "the keys file first.json", false};

  EXPECT_TRUE(checkSigningKeys({first->keyId(), second->keyId()}, both, false, false).empty());
  for (const std::vector<std::string>& ids : {std::vector<std::string>{first->keyId(), second->keyId()},
                                              std::vector<std::string>{second->keyId(), first->keyId()}}) {
    try {
      checkSigningKeys(ids, firstOnly, false, false);
      ADD_FAILURE() << "a key the list lacks was let through";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), "key_untrusted");
      EXPECT_EQ(e.detail()->rfind("key " + second->keyId() + " is not among the keys file first.json", 0), 0u) << *e.detail();
    }
  }
  const std::vector<std::string> warnings =
      checkSigningKeys({first->keyId(), other->keyId(), second->keyId()}, firstOnly, true, false);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("warning: key " + other->keyId(), 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("warning: key " + second->keyId(), 0), 0u) << warnings[1];
}

}  // namespace
}  // namespace quorvelle
