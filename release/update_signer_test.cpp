// The signer on its own, and against the openssl command line as an independent implementation of
// the same key, signature and envelope formats.
#include "release/update_signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>


#include "base/base64.h"
#include "base/json.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "tests/testing/temp_dir.h"

extern char** environ;

namespace quorvelle {
namespace {

namespace fs = std::filesystem;

struct ChildResult {
  int status;
  std::string out;
};

// Runs one child process to completion with its output captured in `dir`.
ChildResult run(const fs::path& dir, std::vector<std::string> args) {
  fs::path out = dir / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::readFile(out)};
}

void runOk(const fs::path& dir, std::vector<std::string> args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  ChildResult result = run(dir, std::move(args));
  ASSERT_EQ(result.status, 0) << line << "\n" << result.out;
}

void expectNotP256(std::string_view pem) {
  try {
    UpdateSigner::fromPEM(pem);
    ADD_FAILURE() << "accepted: " << pem;
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "key_unreadable");
    EXPECT_EQ(e.detail(), "not a P-256 private key");
  }
}

std::string derToRaw(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  if (!sig) return {};
  std::string raw(64, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), bytes, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), bytes + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string rawToDer(const std::string& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int length = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

UpdateManifest sampleManifest() {
  UpdateManifest manifest("kivran-mac", "2.4.1", "Contents/MacOS/Kivran");
  manifest.notes["en"] = "Fixes/improvements";
  manifest.files.push_back({"Contents/MacOS/Kivran", 3, std::string(64, 'a'), true});
  manifest.files.push_back({"Contents/Info.plist", 5, std::string(64, 'b'), false});
  return manifest;
}

TEST(UpdateSigner, GeneratedKeysAreCompactP256WithDerivedIds) {
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  for (int i = 0; i < 16; ++i) {
    auto signer = UpdateSigner::generate();
    const std::string& spki = signer->publicKey();
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(spki[26], '\x04');  // uncompressed point: 0x04, x, y
    EXPECT_EQ(signer->keyId(), UpdateKeys::idOf(spki));
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(spki.data()) + 59, 32, nullptr);
    BIGNUM* negY = BN_new();
    BN_sub(negY, p, y);
    EXPECT_LT(BN_cmp(y, negY), 0) << "y is not the smaller of y and p - y";
    BN_free(y);
    BN_free(negY);
  }
  BN_free(p);
}

TEST(UpdateSigner, PublicEntryIsOneParsableKeysLine) {
  auto signer = UpdateSigner::generate();
  std::string line = signer->publicEntryJSON();
  const std::string opening = "{\"id\":\"", middle = "\",\"spki\":\"", closing = "\"}";
  ASSERT_EQ(line.size(), opening.size() + 16 + middle.size() + 124 + closing.size()) << line;
  EXPECT_EQ(line.substr(0, opening.size()), opening);
  std::string id = line.substr(opening.size(), 16);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  EXPECT_EQ(line.substr(opening.size() + 16, middle.size()), middle);
  std::optional<std::string> spki = base::base64Decode(line.substr(opening.size() + 16 + middle.size(), 124));
  ASSERT_TRUE(spki.has_value()) << line;
  EXPECT_TRUE(line.ends_with(closing));
  EXPECT_EQ(id, UpdateKeys::idOf(*spki));
  EXPECT_EQ(*spki, signer->publicKey());
  auto keys = UpdateKeys::parse("{\"keys\":[" + line + "]}");
  EXPECT_EQ(keys->ids(), std::vector<std::string>{signer->keyId()});
}

TEST(UpdateSigner, SignsRawSixtyFourBytesThatItsKeysAccept) {
  auto signer = UpdateSigner::generate();
  auto keys = signer->asKeys();
  EXPECT_EQ(keys->count(), 1u);
  for (const std::string& data : std::vector<std::string>{"", "a", std::string(100000, 'z')}) {
    std::string signature = signer->sign(data);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(keys->verify(data, signer->keyId(), base::base64Encode(signature)));
  }
}

TEST(UpdateSigner, PrivatePemRoundTrips) {
  auto signer = UpdateSigner::generate();
  std::string pem = signer->privatePEM();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  auto again = UpdateSigner::fromPEM(pem);
  EXPECT_EQ(again->keyId(), signer->keyId());
  EXPECT_EQ(again->publicKey(), signer->publicKey());
  EXPECT_TRUE(signer->asKeys()->verify("x", again->keyId(), base::base64Encode(again->sign("x"))));
}

TEST(UpdateSigner, RefusesTextThatIsNoP256PrivateKey) {
  std::string pem = UpdateSigner::generate()->privatePEM();
  for (std::string text : {std::string(), std::string("hello"), pem.substr(0, pem.size() / 2),
                           std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")})
    expectNotP256(text);
}

// Keys the openssl command line makes, in the forms a release engineer would hand us.
TEST(UpdateSignerOpenssl, LoadsPkcs8AndSec1KeysWithTheCommandLinesKeyId) {
  testing::TempDir dir;
  runOk(dir.path(), {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                     dir / "pkcs8.pem"});
  runOk(dir.path(), {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", dir / "sec1.pem"});
  for (const char* name : {"pkcs8", "sec1"}) {
    SCOPED_TRACE(name);
    fs::path pem = dir / (std::string(name) + ".pem");
    std::string text = testing::readFile(pem);
    if (std::string(name) == "sec1") {
      EXPECT_NE(text.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    }
    auto signer = UpdateSigner::fromPEM(text);
    runOk(dir.path(), {"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", dir / "pub.der"});
    EXPECT_EQ(signer->publicKey(), testing::readFile(dir / "pub.der"));
    ChildResult sum = run(dir.path(), {"sha256sum", dir / "pub.der"});
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(signer->keyId(), sum.out.substr(0, 16));
  }
}

TEST(UpdateSignerOpenssl, RefusesOtherKeysTheCommandLineMakes) {
  testing::TempDir dir;
  runOk(dir.path(), {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir / "rsa.pem"});
  runOk(dir.path(), {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", dir / "p384.pem"});
  runOk(dir.path(), {"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-out", dir / "p384sec1.pem"});
  runOk(dir.path(), {"openssl", "genpkey", "-algorithm", "ED25519", "-out", dir / "ed25519.pem"});
  runOk(dir.path(), {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir / "p256.pem"});
  runOk(dir.path(), {"openssl", "pkey", "-in", dir / "p256.pem", "-pubout", "-out", dir / "pub.pem"});
  // Encrypted keys are refused rather than prompting for a pass phrase.
  runOk(dir.path(), {"openssl", "pkey", "-in", dir / "p256.pem", "-aes256", "-passout", "pass:secret", "-out",
                     dir / "encrypted.pem"});
  for (const char* name : {"rsa", "p384", "p384sec1", "ed25519", "pub", "encrypted"}) {
    SCOPED_TRACE(name);
    expectNotP256(testing::readFile(dir / (std::string(name) + ".pem")));
  }
}

TEST(UpdateSignerOpenssl, SignaturesVerifyBothWays) {
  testing::TempDir dir;
  auto signer = UpdateSigner::generate();
  testing::writeFile(dir / "key.pem", signer->privatePEM(), fs::perms(0600));
  runOk(dir.path(), {"openssl", "pkey", "-in", dir / "key.pem", "-pubout", "-out", dir / "pub.pem"});
  std::string data = UpdateEnvelope::signedPayload("some manifest bytes");
  testing::writeFile(dir / "data", data);

  testing::writeFile(dir / "sig.der", rawToDer(signer->sign(data)));
  ChildResult verified = run(dir.path(), {"openssl", "dgst", "-sha256", "-verify", dir / "pub.pem", "-signature",
                                  dir / "sig.der", dir / "data"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("Verified OK"), std::string::npos);
  testing::writeFile(dir / "other", data + "!");
  EXPECT_NE(run(dir.path(), {"openssl", "dgst", "-sha256", "-verify", dir / "pub.pem", "-signature",
                             dir / "sig.der", dir / "other"}).status, 0);

  runOk(dir.path(), {"openssl", "dgst", "-sha256", "-sign", dir / "key.pem", "-out", dir / "cli.der", dir / "data"});
  std::string raw = derToRaw(testing::readFile(dir / "cli.der"));
  EXPECT_TRUE(signer->asKeys()->verify(data, signer->keyId(), base::base64Encode(raw)));
}

// Everything but the envelope JSON comes from the command line: key, key id, signature.
TEST(UpdateSignerOpenssl, EnvelopeSignedByTheCommandLineOpens) {
  testing::TempDir dir;
  runOk(dir.path(), {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir / "key.pem"});
  runOk(dir.path(), {"openssl", "pkey", "-in", dir / "key.pem", "-pubout", "-outform", "DER", "-out", dir / "pub.der"});
  ChildResult sum = run(dir.path(), {"sha256sum", dir / "pub.der"});
  ASSERT_EQ(sum.status, 0);
  std::string keyId = sum.out.substr(0, 16);
  base::Json keysJson = {{"keys", {{{"id", keyId}, {"spki", base::base64Encode(testing::readFile(dir / "pub.der"))}}}}};
  auto keys = UpdateKeys::parse(base::writeJson(keysJson));
  ASSERT_EQ(keys->count(), 1u);

  UpdateManifest manifest = sampleManifest();
  std::string bytes = manifest.toBytes();
  testing::writeFile(dir / "payload", "Quorvelle update manifest v1\n" + bytes);
  runOk(dir.path(), {"openssl", "dgst", "-sha256", "-sign", dir / "key.pem", "-out", dir / "sig.der", dir / "payload"});
  std::string raw = derToRaw(testing::readFile(dir / "sig.der"));

  UpdateEnvelope envelope(keyId, base::base64Encode(raw), base::base64Encode(bytes));
  EXPECT_EQ(UpdateEnvelope::open(envelope.toJSON(), *keys), manifest);
  EXPECT_EQ(UpdateSigner::fromPEM(testing::readFile(dir / "key.pem"))->keyId(), keyId);
}

}  // namespace
}  // namespace quorvelle
