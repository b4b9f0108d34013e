// QuorvelleRelease verify: the helper tool's check of a release folder, explained for the release
// engineer who has to mend what it finds. One line on standard output per step that passes, the
// summary last; on a fault "error: CODE: DETAIL" whose detail says which file, which key or which
// product, and what to do.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/release_folder.h"
#include "cli/release_tool.h"
#include "cli/trust_list.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "release/update_envelope.h"
#include "release/update_error.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

// The key id of an envelope that opened.
std::string envelopeKeyId(const std::string& bytes) {
  auto envelope = nlohmann::json::parse(bytes, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("keyId") || !envelope["keyId"].is_string()) return "";
  return envelope["keyId"].get<std::string>();
}

// open's "signature_invalid" with the reason: the trusted keys lack the key, or hold it and the
// signature does not verify.
[[noreturn]] void explainSignature(const std::string& keyId, const TrustList& trust) {
  if (keyId.empty()) throw UpdateError("signature_invalid", "latest.json names no signing key (its keyId is empty)");
  if (!trust.holds(keyId)) {
    throw UpdateError("signature_invalid", keyId + ": " + trust.name + (trust.builtIn ? " have" : " has") + " no key " + keyId + " (" + trust.held() +
                                               "); apps that trust them refuse this release");
  }
  throw UpdateError("signature_invalid", keyId + ": " + trust.name + (trust.builtIn ? " have" : " has") + " key " + keyId +
                                             ", but the signature does not verify: latest.json was changed after it "
                                             "was signed; sign the release again");
}

// checkStore's "hash_mismatch" for a bad copy or patch, with the bundle path its content serves.
[[noreturn]] void explainStoreItem(const UpdateError& error, const UpdateManifest& release) {
  const std::string name = error.detail().value_or("");
  for (const UpdateFile& file : release.files) {
    if (!name.starts_with(file.sha256) || name.size() == file.sha256.size()) continue;
    const bool patch = name.find(".from-") != std::string::npos;
    throw UpdateError("hash_mismatch", std::string(ReleaseLayout::storeName) + "/" + name + " (" + file.path + ") " +
                                           (patch ? "is a patch that does not give its file; remove it (the next sign "
                                                    "writes it again)"
                                                  : "is a compressed copy that does not decode to its file; remove it "
                                                    "(clients then get the plain file)"));
  }
  throw UpdateError("hash_mismatch", std::string(ReleaseLayout::storeName) + "/" + name +
                                         " is a compressed copy or patch that does not give its file; remove it");
}

}  // namespace

int releaseVerify(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  const TrustList trust = readTrustList(argument(args, "--keys"));
  const ReleaseFolder folder = ReleaseFolder::of(root, argument(args, "--channel"));
  say("keys: " + trust.name + " (" + trust.held() + ")");

  const std::string bytes = readEnvelopeFile(folder.latest());
  UpdateManifest release = [&] {
    try {
      return UpdateEnvelope::open(bytes, *trust.keys);
    } catch (const UpdateError& e) {
      // Its detail is the envelope's key id, exactly as it stands there.
      if (e.code() == "signature_invalid") explainSignature(e.detail().value_or(""), trust);
      throw;
    }
  }();
  say("signature: " + folder.latest().string() + " is signed by key " + envelopeKeyId(bytes) + ", which " + trust.name +
      " hold" + (trust.builtIn ? "" : "s"));

  // The apps compare it after the signature; a release for another product reaches none of them.
  if (release.product != UpdateChannel::macProduct) {
    throw UpdateError("manifest_product", release.product + " is not this build's product " + UpdateChannel::macProduct +
                                              ", so its apps refuse the release");
  }
  say("product: " + release.product + ", this build's product; version " + release.version);
  if (release.awaitsFileList()) {
    attachStoredFileList(folder.store(), release);
    say("file list: " + std::string(ReleaseLayout::storeName) + "/" + release.fileList->sha256 + " lists " +
        std::to_string(release.files.size()) + " files, with its size and SHA-256");
  }

  StoreCheck store;
  try {
    store = checkStore(folder.store(), release, BadPatches::refuse);
  } catch (const UpdateError& e) {
    if (e.code() == "hash_mismatch") explainStoreItem(e, release);
    throw;
  }
  if (store.fault) throw storeFaultError(*store.fault);
  say("store: " + std::to_string(release.files.size()) + " files in " + std::to_string(store.files) +
      " store files, each with its size and SHA-256");
  say("copies: " + std::to_string(store.copies) + " compressed copies (.br, .gz), each decoding to its file");
  say("patches: " + std::to_string(store.patches) + " patches, each giving its file from the older content it names");
  say(releaseSummary(release));
  return 0;
}

}  // namespace quorvelle::cli
