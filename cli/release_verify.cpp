// QuorvelleRelease verify: the helper tool's check of a release folder, explained for the release
// engineer who has to mend what it finds. One line on standard output per step that passes, the
// summary last; on a fault "error: CODE: DETAIL" whose detail says which file, which key or which
// product, and what to do.
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "releasing/release_folder.h"
#include "base/json.h"
#include "cli/release_tool.h"
#include "releasing/store_packs.h"
#include "releasing/trust_list.h"
#include "location/release_acceptance.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

// One of an envelope's signatures, and what the trusted keys make of it.
struct SignatureFinding {
  std::string keyId;
  enum class Verdict { verifies, notHeld, doesNotVerify } verdict = Verdict::notHeld;
};

// Each signature of the envelope, its keyId/signature pair first, checked alone: as an envelope of
// its own, so that it is judged exactly as the apps judge it. Empty when the envelope is unreadable.
std::vector<SignatureFinding> checkSignatures(const std::string& bytes, const TrustList& trust) {
  auto object = base::parseJsonOrDiscarded(bytes);
  if (!object.is_object()) return {};
  auto text = [](const base::Json& json, const char* member) {
    auto found = json.find(member);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  std::vector<std::pair<std::string, std::string>> pairs = {{text(object, "keyId"), text(object, "signature")}};
  if (auto more = object.find("signatures"); more != object.end() && more->is_array()) {
    for (const auto& each : *more) {
      if (each.is_object()) pairs.emplace_back(text(each, "keyId"), text(each, "signature"));
    }
  }
  const std::string manifest = text(object, "manifest");
  std::vector<SignatureFinding> findings;
  for (const auto& [keyId, signature] : pairs) {
    SignatureFinding finding{keyId};
    if (trust.holds(keyId)) {
      try {
        (void)UpdateEnvelope::open(UpdateEnvelope(keyId, signature, manifest).toJSON(), *trust.keys);
        finding.verdict = SignatureFinding::Verdict::verifies;
      } catch (const UpdateError&) {
        finding.verdict = SignatureFinding::Verdict::doesNotVerify;
      }
    }
    findings.push_back(std::move(finding));
  }
  return findings;
}

std::string describe(const SignatureFinding& finding) {
  switch (finding.verdict) {
    case SignatureFinding::Verdict::verifies: return finding.keyId + " verifies";
    case SignatureFinding::Verdict::notHeld: return finding.keyId + " is not held";
    case SignatureFinding::Verdict::doesNotVerify: return finding.keyId + " is held but does not verify";
  }
  return finding.keyId;
}

// "A verifies, B is not held".
std::string describeAll(const std::vector<SignatureFinding>& findings) {
  std::string text;
  for (const SignatureFinding& finding : findings) text += (text.empty() ? "" : ", ") + describe(finding);
  return text;
}

// open's "signature_invalid" with the reason: the trusted keys lack the key, or hold it and the
// signature does not verify. An envelope of several signatures gets each one's reason.
[[noreturn]] void explainSignature(const std::string& keyId, const TrustList& trust,
                                   const std::vector<SignatureFinding>& findings) {
  if (keyId.empty()) throw UpdateError(UpdateErrorCode::signatureInvalid, "latest.json names no signing key (its keyId is empty)");
  const std::string have = trust.builtIn ? " have" : " has";
  if (findings.size() > 1) {
    bool changed = false;
    for (const SignatureFinding& finding : findings) {
      changed = changed || finding.verdict == SignatureFinding::Verdict::doesNotVerify;
    }
    throw UpdateError(UpdateErrorCode::signatureInvalid,
                      keyId + ": none of the " + std::to_string(findings.size()) + " signatures verifies with " +
                          trust.name + " (" + trust.held() + "): " + describeAll(findings) +
                          (changed ? "; latest.json was changed after it was signed: sign the release again"
                                   : "; apps that trust them refuse this release"));
  }
  if (!trust.holds(keyId)) {
    throw UpdateError(UpdateErrorCode::signatureInvalid, keyId + ": " + trust.name + have + " no key " + keyId + " (" + trust.held() +
                                               "); apps that trust them refuse this release");
  }
  throw UpdateError(UpdateErrorCode::signatureInvalid, keyId + ": " + trust.name + have + " key " + keyId +
                                             ", but the signature does not verify: latest.json was changed after it "
                                             "was signed; sign the release again");
}

// checkStore's "hash_mismatch" for a bad copy or patch, with the bundle path its content serves.
[[noreturn]] void explainStoreItem(const UpdateError& error, const UpdateManifest& release) {
  const std::string name = error.detail().value_or("");
  for (const UpdateFile& file : release.files) {
    if (!name.starts_with(file.sha256) || name.size() == file.sha256.size()) continue;
    const bool patch = name.find(".from-") != std::string::npos;
    throw UpdateError(UpdateErrorCode::hashMismatch, std::string(ReleaseLayout::storeName) + "/" + name + " (" + file.path + ") " +
                                           (patch ? "is a patch that does not give its file; remove it (the next sign "
                                                    "writes it again)"
                                                  : "is a compressed copy that does not decode to its file; remove it "
                                                    "(clients then get the plain file)"));
  }
  throw UpdateError(UpdateErrorCode::hashMismatch, std::string(ReleaseLayout::storeName) + "/" + name +
                                         " is a compressed copy or patch that does not give its file; remove it");
}

}  // namespace

int releaseVerify(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  const TrustList trust = readTrustList(argument(args, "--keys"));
  const ReleaseFolder folder = ReleaseFolder::of(root, argument(args, "--channel"));
  say("keys: " + trust.name + " (" + trust.held() + ")");

  const std::string bytes = readEnvelopeFile(folder.latest());
  // Judged as the apps of this folder's channel judge it; what they refuse is explained below, in
  // the order of the steps.
  ReleaseVerdict verdict = [&] {
    try {
      return judgeRelease(bytes, *trust.keys, ReleaseTarget{UpdateChannel::macProduct, folder.channel()});
    } catch (const UpdateError& e) {
      // Its detail is the envelope's key id, exactly as it stands there.
      if (e.is(UpdateErrorCode::signatureInvalid)) explainSignature(e.detail().value_or(""), trust, checkSignatures(bytes, trust));
      throw;
    }
  }();
  UpdateManifest& release = verdict.release;
  const std::vector<SignatureFinding> findings = checkSignatures(bytes, trust);
  if (findings.size() > 1) {
    // Which keys carry the release, so that a rotation can be checked before every old key is gone.
    std::string ids;
    for (const SignatureFinding& finding : findings) ids += (ids.empty() ? "" : ", ") + finding.keyId;
    say("signature: " + folder.latest().string() + " is signed by keys " + ids + "; with " + trust.name + ", " +
        describeAll(findings));
  } else {
    say("signature: " + folder.latest().string() + " is signed by key " + (findings.empty() ? "" : findings[0].keyId) +
        ", which " + trust.name + " hold" + (trust.builtIn ? "" : "s"));
  }

  // The apps compare it after the signature; a release for another product reaches none of them.
  if (verdict.refusal && verdict.refusal->is(UpdateErrorCode::manifestProduct)) {
    throw UpdateError(UpdateErrorCode::manifestProduct, release.product + " is not this build's product " + UpdateChannel::macProduct +
                                              ", so its apps refuse the release");
  }
  say("product: " + release.product + ", this build's product; version " + release.version);
  if (verdict.refusal && verdict.refusal->is(UpdateErrorCode::releaseChannel)) {
    const std::string own = UpdateChannel::releaseFolder(UpdateChannel::macProduct, release.channelName());
    throw UpdateError(UpdateErrorCode::releaseChannel, "latest.json is signed for the channel " + release.channelName() + ", not " +
                                                 folder.channel() + ", whose folder this is, so its apps refuse the release; "
                                                 "publish it in " + own + " or sign it again with --channel " +
                                                 folder.channel());
  }
  if (verdict.refusal) throw *verdict.refusal;
  if (release.awaitsFileList()) {
    attachStoredFileList(folder.store(), release);
    say("file list: " + std::string(ReleaseLayout::storeName) + "/" + release.fileList->sha256 + " lists " +
        std::to_string(release.files.size()) + " files, with its size and SHA-256");
  }

  StoreCheck store;
  try {
    store = checkStore(folder.store(), release, BadPatches::refuse);
  } catch (const UpdateError& e) {
    if (e.is(UpdateErrorCode::hashMismatch)) explainStoreItem(e, release);
    throw;
  }
  if (store.fault) throw storeFaultError(*store.fault);
  say("store: " + std::to_string(release.files.size()) + " files in " + std::to_string(store.files) +
      " store files, each with its size and SHA-256");
  say("copies: " + std::to_string(store.copies) + " compressed copies (.br, .gz), each decoding to its file");
  say("patches: " + std::to_string(store.patches) + " patches, each giving its file from the older content it names");
  const PackCheck packs = checkPacks(folder.store(), release);
  if (packs.fault) throw packFaultError(packs);
  if (packs.packs > 0) {
    say("packs: " + std::to_string(packs.packs) + " packs of " + std::to_string(packs.members) +
        " small files, each with its size and SHA-256 and its files' bytes, and " + std::to_string(packs.copies) +
        " compressed copies decoding to them");
  }
  say(releaseSummary(release));
  return 0;
}

}  // namespace quorvelle::cli
