// Every ECDSA P-256 / SHA-256 vector with raw r||s signatures from Wycheproof, through verify.
//
// "valid" must verify and "invalid" must not. "acceptable" marks signatures that are not wrong by
// the standard but that a careful implementation may refuse; our rule is that verify may answer
// either way for those (the OpenSSL answer stands), and the counts are printed so a change shows.
// The vectors at hand hold no "acceptable" case.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "quorvelle/release/update_keys.h"
#include "tests/testing/temp_dir.h"

namespace quorvelle {
namespace {

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(Wycheproof, EcdsaP256Sha256P1363) {
  std::string text = testing::readFile(std::filesystem::path(QUORVELLE_SOURCE_DIR) /
                                       "tests/fixtures/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
  base::Json root = base::Json::parse(text);
  ASSERT_EQ(root["algorithm"], "ECDSA");

  std::map<std::string, int> passed, failed, acceptable;
  int total = 0;
  for (const auto& group : root["testGroups"]) {
    ASSERT_EQ(group["sha"], "SHA-256");
    std::string der = fromHex(group["publicKeyDer"]);
    std::string id = UpdateKeys::idOf(der);
    UpdateKeys keys;
    keys.add(id, der);
    for (const auto& test : group["tests"]) {
      ++total;
      std::string result = test["result"];
      bool verified = keys.verify(fromHex(test["msg"]), id, base::base64Encode(fromHex(test["sig"])));
      bool ok = result == "acceptable" || verified == (result == "valid");
      if (result == "acceptable") ++acceptable[verified ? "verified" : "refused"];
      (ok ? passed : failed)[result]++;
      EXPECT_TRUE(ok) << "tcId " << test["tcId"] << " (" << test["comment"].get<std::string>() << "): expected "
                      << result << ", verify gave " << verified;
    }
  }
  EXPECT_EQ(total, root["numberOfTests"].get<int>());
  for (const auto& [verdict, count] : passed) std::cout << "wycheproof " << verdict << ": " << count << " passed\n";
  for (const auto& [answer, count] : acceptable) std::cout << "wycheproof acceptable " << answer << ": " << count << "\n";
  for (const auto& [verdict, count] : failed) std::cout << "wycheproof " << verdict << ": " << count << " failed\n";
}

}  // namespace
}  // namespace quorvelle
