#include "cli/release_tool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "releasing/channel_patches.h"
#include "cli/publish_command.h"
#include "releasing/release_folder.h"
#include "releasing/store_patch.h"
#include "releasing/store_packs.h"
#include "releasing/trust_list.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "base/base64.h"
#include "quorvelle/platform/build_config.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/files.h"
#include "base/sha256.h"
#include "platform/locks.h"
#include "platform/private_files.h"
#include "base/text.h"
#include "base/url.h"
#include "release/release_layout.h"
#include "release/system_version.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"
#include "release/update_signer.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

struct PublishedRelease {
  std::string text;  // as the manifest writes it
  UpdateVersion version;
  int64_t issued = 0;
};

// The version latest.json offers now, read without the keys: the comparison guards against a slip
// of the hand, not a forger, who could not sign anyway. Nothing when there is no latest.json or it
// does not hold a release: replacing it is then the repair, not a step back. Throws read errors.
std::optional<PublishedRelease> publishedRelease(const fs::path& latest) {
  if (!platform::itemExists(latest)) return std::nullopt;
  std::string bytes;
  try {
    bytes = readEnvelopeFile(latest);
  } catch (const UpdateError&) {
    return std::nullopt;  // too large for any client: nothing is offered now
  }
  auto envelope = base::parseJsonOrDiscarded(bytes);
  if (!envelope.is_object() || !envelope.contains("manifest") || !envelope["manifest"].is_string()) return std::nullopt;
  auto manifestBytes = base::base64Decode(envelope["manifest"].get<std::string>());
  if (!manifestBytes) return std::nullopt;
  UpdateManifest published;
  try {
    published = UpdateManifest::decode(*manifestBytes);
  } catch (const UpdateError&) {
    return std::nullopt;
  }
  auto version = UpdateVersion::parse(published.version);
  if (!version) return std::nullopt;
  return PublishedRelease{published.version, *version, published.issued};
}

// Clients of this build refuse a stamp further ahead of their clock than this.
constexpr int64_t clientSlackMillis = build::futureSlackHours * 3600000LL;

// The `issued` stamp for a release that replaces `published`, signed at `now`: never below the
// published one, which clients that took it would otherwise refuse as a replay until the clock
// caught up. A published stamp ahead of this clock means one of the two clocks is wrong; sign
// says so on standard error.
int64_t stampFor(const std::optional<PublishedRelease>& published, int64_t now) {
  if (!published || published->issued < now) return now;
  const int64_t stamp = published->issued == INT64_MAX ? published->issued : published->issued + 1;
  if (published->issued > now) {
    std::string line = "warning: latest.json is stamped " + platform::formatUtcMillis(published->issued) +
                       ", ahead of this computer's clock (" + platform::formatUtcMillis(now) + "); " + "signed as " +
                       platform::formatUtcMillis(stamp) + " so that clients that took it take this one";
    if (published->issued - now > clientSlackMillis) {
      line += "; clients refuse a stamp more than " + std::to_string(build::futureSlackHours) +
              " hours ahead of their clock (release_from_future): if this clock is right, move latest.json aside and "
              "sign again (docs/integrating.md, \"A wrong clock at signing\")";
    }
    platform::writeStandardError(line + "\n");
  }
  return stamp;
}

// Holds the release folder against every other sign until the end of this one: a slower sign of
// an older version, started earlier, must not publish over a newer one. Waits, saying so, while
// another sign holds it.
platform::FileLock lockReleaseFolder(const ReleaseFolder& folder) {
  const fs::path lock = folder.lock();
  return platform::FileLock::acquire(lock, [&] {
    platform::writeStandardError("waiting for another sign to finish in " + folder.path().string() + "\n");
    // Lets a fault test see that this sign waits, and release the one holding the folder then.
    platform::pausePoint("sign_lock_busy");
  });
}

// Throws "version_older" when `release` is older than what latest.json offers now.
void refuseOlder(const fs::path& latest, const UpdateManifest& release) {
  auto published = publishedRelease(latest);
  auto signing = UpdateVersion::parse(release.version);
  if (published && signing && *signing < published->version) {
    throw UpdateError(UpdateErrorCode::versionOlder, release.version + " is older than the published " + published->text);
  }
}

// Dates `release` for publishing over what latest.json offers now, and fixes the start of its
// rollout at the first signing that has one, in `kept` too (manifest-V.json), so that re-signing
// (to refresh the stamp) does not start the rollout over.
void stampRelease(const fs::path& latest, UpdateManifest& release, UpdateManifest& kept) {
  release.issued = stampFor(publishedRelease(latest), platform::signingClockMillis());
  if (release.rolloutDays == 0) {
    release.rolloutStart = 0;
  } else if (release.rolloutStart == 0) {
    release.rolloutStart = release.issued;
  }
  kept.rolloutStart = release.rolloutStart;
}

// A language code as an app asks for notes in: "en", "de", "pt-BR", "zh-Hans", "es-419".
bool isLanguageCode(std::string_view text) {
  auto all = [](std::string_view part, auto rule) { return std::all_of(part.begin(), part.end(), rule); };
  size_t dash = text.find('-');
  std::string_view primary = text.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !all(primary, [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  while (dash != std::string_view::npos) {
    text.remove_prefix(dash + 1);
    dash = text.find('-');
    std::string_view part = text.substr(0, dash);
    auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (part.size() < 2 || part.size() > 8 || !all(part, alphanumeric)) return false;
  }
  return true;
}

// What sign's --notes, --mandatory, --min-version and --rollout-days change in the manifest, and
// how many earlier releases --patches-back makes patches from.
struct ReleaseChanges {
  std::map<std::string, std::string> notes;
  bool mandatory = false;
  std::optional<std::string> minVersion;
  std::optional<int64_t> rolloutDays;
  std::optional<std::string> minSystemVersion;
  int patchesBack = 3;

  void applyTo(UpdateManifest& release) const {
    for (const auto& [language, text] : notes) release.notes[language] = text;
    if (mandatory) release.mandatory = true;
    if (minVersion) release.minVersion = *minVersion;
    if (rolloutDays) release.rolloutDays = *rolloutDays;
    if (minSystemVersion) release.minSystemVersion = *minSystemVersion;
  }
};

// Reads every notes file and checks every value, so that a bad one stops sign before it writes.
ReleaseChanges readChanges(const Arguments& args) {
  ReleaseChanges changes;
  for (const std::string& entry : arguments(args, "--notes")) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) throw UpdateError(UpdateErrorCode::notesLanguage, entry + " is not LANG=FILE");
    std::string language = entry.substr(0, equals);
    if (!isLanguageCode(language)) throw UpdateError(UpdateErrorCode::notesLanguage, language + " is not a language code (en, pt-BR)");
    if (changes.notes.contains(language)) throw UpdateError(UpdateErrorCode::notesLanguage, language + " is given twice");
    std::string file = entry.substr(equals + 1);
    std::string text = platform::readFile(file);
    // Notes are shown as text and stored in JSON, which holds UTF-8 only.
    if (!base::isValidUtf8(text)) throw UpdateError(UpdateErrorCode::notesUnreadable, file + " is not UTF-8 text");
    changes.notes[language] = std::move(text);
  }
  changes.mandatory = present(args, "--mandatory");
  if (auto minVersion = argument(args, "--min-version")) {
    if (!UpdateVersion::parse(*minVersion)) throw UpdateError(UpdateErrorCode::minVersion, *minVersion + " is not a version");
    changes.minVersion = *minVersion;
  }
  if (auto days = argument(args, "--rollout-days")) {
    bool digits = !days->empty() && days->size() <= 3 && std::all_of(days->begin(), days->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(*days) > 366) throw UpdateError(UpdateErrorCode::manifestRollout, *days + " is not a number of days (0 to 366)");
    changes.rolloutDays = std::stoi(*days);
  }
  if (auto system = argument(args, "--min-system-version")) {
    if (!SystemVersion::isValid(*system)) throw UpdateError(UpdateErrorCode::minSystemVersion, *system + " is not a system version (14, 14.5)");
    changes.minSystemVersion = *system;
  }
  if (auto back = argument(args, "--patches-back")) {
    // Digits only: std::stoi would take "2x" or " 2" for 2.
    bool digits = !back->empty() && back->size() <= 4 && std::all_of(back->begin(), back->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) throw UpdateError(UpdateErrorCode::patchesBack, *back + " is not a number of releases (0 to 9999)");
    changes.patchesBack = std::stoi(*back);
  }
  return changes;
}

}  // namespace

int verifyCommand(const Arguments& args) {
  if (present(args, "--url")) return verifyUrl(args);
  return releaseVerify(args);
}

int keygen(const Arguments& args) {
  fs::path out = standardised(need(args, "--out"));
  auto signer = UpdateSigner::generate();
  platform::writeNewPrivateFile(out, signer->privatePEM());
  std::cout << signer->publicEntryJSON() << "\n" << std::flush;
  return 0;
}

// Every --key in order: the first signs the envelope's keyId/signature pair, which clients that
// know no "signatures" read alone, so it is the key the oldest installs trust.
std::vector<std::shared_ptr<UpdateSigner>> readSigners(const Arguments& args) {
  need(args, "--key");
  std::vector<std::shared_ptr<UpdateSigner>> signers;
  for (const std::string& file : arguments(args, "--key")) {
    try {
      signers.push_back(UpdateSigner::fromPEM(platform::readFile(file)));
    } catch (const UpdateError& error) {
      throw UpdateError(error.kind(), file + ": " + error.detail().value_or(""));
    }
  }
  return signers;
}

int sign(const Arguments& args) {
  fs::path root = standardised(need(args, "--root"));
  std::string version = need(args, "--version");
  bool allowOlder = present(args, "--allow-older");
  const ReleaseChanges changes = readChanges(args);

  const auto signers = readSigners(args);
  // Before anything is written: a release signed by a key the apps lack reaches none of them.
  std::vector<std::string> keyIds;
  for (const auto& signer : signers) keyIds.push_back(signer->keyId());
  for (const std::string& warning : checkSigningKeys(keyIds, readTrustList(argument(args, "--keys")),
                                                     present(args, "--allow-untrusted-key"),
                                                     build::trustsRepositoryKey)) {
    printError(warning);
  }
  const std::optional<std::string> channelName = argument(args, "--channel");
  const ReleaseFolder folder = ReleaseFolder::of(root, channelName);
  const fs::path manifestFile = folder.manifest(version);
  // Without its folder there is no manifest to sign: that is the error, not the lock file's.
  if (!platform::itemExists(folder.path())) (void)platform::readFile(manifestFile);
  const platform::FileLock lock = lockReleaseFolder(folder);

  const UpdateManifest unchanged = UpdateManifest::parse(platform::readFile(manifestFile));
  // The file name carries the version only by convention; what gets signed must be that version.
  if (unchanged.version != version) throw UpdateError(UpdateErrorCode::manifestVersion, version);
  UpdateManifest release = unchanged;
  changes.applyTo(release);
  // manifest-V.json gets the changes too, undated, so that a later signing without the flags (the
  // scheduled re-signing) publishes the same notes and terms.
  UpdateManifest kept = release;
  // The release names its channel, so that no client of another channel takes it; stable's stays
  // unnamed, with the bytes it always had.
  if (channelName && *channelName != UpdateChannel::stableChannel) release.channel = *channelName;

  // A release too large to list inline lists its files in a store file the signed manifest names;
  // every release that fits keeps the inline form older clients read.
  std::optional<std::string> fileList;
  auto envelopeOf = [&](const UpdateManifest& manifest) {
    fileList.reset();
    std::string envelope = UpdateEnvelope::create(manifest, signers);
    if (static_cast<int64_t>(envelope.size()) <= UpdateEnvelope::maxBytes) return envelope;
    auto [listed, bytes] = manifest.withFileList();
    fileList = std::move(bytes);
    return UpdateEnvelope::create(listed, signers);
  };
  // Everything below comes before anything is published; the stamp comes last of all, since it
  // must not be below what is published at the moment of the switch. Each signing is dated anew:
  // clients accept nothing issued before what they already accepted, and may hold a maximum age,
  // so re-signing is how a release is refreshed or pulled back.
  const fs::path latest = folder.latest();
  {
    // Dated, so that it has the size the signed release will have.
    UpdateManifest draft = release;
    draft.issued = platform::signingClockMillis();
    if (draft.rolloutDays > 0 && draft.rolloutStart == 0) draft.rolloutStart = draft.issued;
    checkEnvelopeSize(static_cast<int64_t>(envelopeOf(draft).size()));
  }
  if (!allowOlder) refuseOlder(latest, release);
  const StoreCheck store = checkStore(folder.store(), release, BadPatches::skip);
  if (store.fault) throw storeFaultError(*store.fault);
  if (const PackCheck packs = checkPacks(folder.store(), release); packs.fault) throw packFaultError(packs);
  for (const UpdateError& skipped : store.skippedPatches) {
    platform::writeStandardError("warning: skipped a bad patch, which clients replace by the whole file (remove it): " +
                                 skipped.description() + "\n");
  }
  // Patches before latest.json: once a release is offered, clients ask for them.
  if (auto signing = UpdateVersion::parse(release.version)) {
    // Records of patches that did not pay are the first key's, the one every signing carries
    // until a rotation ends; after that they are simply made again once.
    writeStorePatches(folder.store(), release, patchBaseReleases(root, folder, release, *signing, changes.patchesBack),
                      *signers.front());
  }
  // A fault test holds a sign here, with the folder locked and its patches made, for as long as
  // the slowest patch could take.
  platform::pausePoint("sign_patches_made");

  // Again just before the switch: a sign that does not take the lock (an older tool) may have
  // published meanwhile.
  if (!allowOlder) refuseOlder(latest, release);
  stampRelease(latest, release, kept);
  const std::string envelope = envelopeOf(release);
  checkEnvelopeSize(static_cast<int64_t>(envelope.size()));
  if (fileList) platform::writeFileAtomically(folder.store() / base::sha256Hex(*fileList), *fileList);
  // The manifest first: should latest.json then fail to be written, the next signing still has them.
  if (kept != unchanged) platform::writeFileAtomically(manifestFile, kept.toBytes());
  platform::writeFileAtomically(latest, envelope);
  // Read back as a client will read it, with each signer's own key alone.
  const std::string published = readEnvelopeFile(latest);
  UpdateManifest offered = UpdateEnvelope::open(published, *signers.front()->asKeys());
  for (const auto& signer : signers) UpdateEnvelope::open(published, *signer->asKeys());
  attachStoredFileList(folder.store(), offered);
  std::cout << releaseSummary(offered) << "\n" << std::flush;
  return 0;
}

int channel(const Arguments& args) {
  fs::path app = standardised(need(args, "--app"));
  std::string product = need(args, "--product");
  std::vector<std::string> sources = arguments(args, "--source");
  if (sources.empty()) sources.push_back(UpdateChannel::defaultSource());
  // The app would read such a file as no channel at all, and so never look for updates.
  if (!UpdateChannel::isProductName(product)) {
    throw UpdateError(UpdateErrorCode::channelProduct, product + " is not a product name (1 to 40 of a-z, 0-9 and -, not starting or ending with -)");
  }
  if (product != UpdateChannel::macProduct) {
    throw UpdateError(UpdateErrorCode::channelProduct, product + " is not this build's product " + UpdateChannel::macProduct +
                                             ", so the manifest command of this build would refuse the bundle");
  }
  for (const std::string& source : sources) {
    if (!UpdateChannel::isAllowedSource(source)) {
      throw UpdateError(UpdateErrorCode::channelSource, base::redactedUrl(source) + " is not an https URL (or http to a loopback host) without user, password or query");
    }
  }
  // The first is "source", which every module reads; the rest are "mirrors", tried in order after it.
  UpdateChannel::write(app, product, sources.front(), std::vector<std::string>(sources.begin() + 1, sources.end()));
  std::cout << UpdateChannel::channelFile(app).string() << "\n" << std::flush;
  return 0;
}

const Tool& releaseTool() {
  static const std::string product = UpdateChannel::macProduct;
  static const std::string productFolder = "ROOT/" + product + "/";
  static const Tool tool{
      "QuorvelleRelease",
      "usage: keygen --out KEY.pem | sign --key KEY.pem [--key KEY.pem]... --root ROOT --version V [--allow-older] | "
      "verify --root ROOT [--keys KEYS.json] | verify --url URL | channel --app APP --product P [--source URL]... | "
      "keys --file KEYS.json [--add KEY.pem] [--retire ID] | publish --root ROOT --endpoint URL --bucket B",
      {
          {"keygen", keygen,
           "Makes a release signing key: writes the private key and prints the public entry for the keys file.",
           FlagCheck::strict,
           {
               {"--out", "KEY.pem", "the new private key file (mode 600; an existing file is never replaced)", true},
           }},
          {"sign", sign,
           "Signs " + productFolder + "manifest-V.json as " + productFolder +
               "latest.json after checking the key against the apps' trusted keys and the store; this publishes V.",
           FlagCheck::strict,
           {
               {"--key", "KEY.pem",
                "a private key keygen wrote; given twice or more, each signs (the first: the key the oldest installs trust)",
                true, true},
               {"--root", "ROOT", "the release folder", true},
               {"--version", "V", "the version to publish", true},
               {"--allow-older", "", "publish V though latest.json offers a newer version (pulls a bad release back)"},
               {"--notes", "LANG=FILE", "release notes for language LANG (en, pt-BR) from the UTF-8 text file FILE", false,
                true},
               {"--mandatory", "", "the update cannot be declined"},
               {"--min-version", "V", "the update cannot be declined by a version older than V"},
               {"--patches-back", "N",
                "make patches from the N newest earlier releases of each channel in ROOT (default 3; 0: none)"},
               {"--rollout-days", "N",
                "timed checks offer the release over N days, each install on its own day (0: at once)"},
               {"--channel", "NAME", "publish in the release channel NAME (ROOT/" + product + "-NAME), named in the signed release; default stable"},
               {"--min-system-version", "V",
                "the release runs on system V (14, 14.5) or later; older systems are not offered it"},
               {"--keys", "KEYS.json", "the keys the apps trust, which must hold the key (default: this build's)"},
               {"--allow-untrusted-key", "", "publish though those keys lack the key (no app will accept the release)"},
           }},
          {"verify", verifyCommand,
           "Checks " + productFolder + "latest.json as a client sees it, as QuorvelleUpdater verify does, and says "
               "what each step found and what to mend; with --url, the published site (signature, every store "
               "file, copy and patch, cache headers, encodings; every fault named).",
           FlagCheck::strict,
           {
               // Required unless --url is given; the command says so itself.
               {"--root", "ROOT", "the release folder; with --url, where the patches to look for are listed"},
               {"--keys", "KEYS.json", "the keys the apps trust (default: this build's trusted keys)"},
               {"--channel", "NAME", "the release channel (ROOT/" + product + "-NAME); default stable"},
               {"--url", "URL", "check the site clients read at URL (the channel file's source) instead"},
               {"--ca-file", "PEM", "with --url: trust this CA certificate file instead of the system's (a test site)"},
           }},
          {"keys", keys,
           "Changes and prints a trusted-keys file (the one QUORVELLE_TRUSTED_KEYS names when apps are built).",
           FlagCheck::strict,
           {
               {"--file", "KEYS.json", "the trusted-keys file; made when --add or --add-public starts it", true},
               {"--add", "KEY.pem", "trust the public half of this private key", false, true},
               {"--add-public", "ENTRY", "trust the key of this entry as keygen printed it ({\"id\":…,\"spki\":…})",
                false, true},
               {"--retire", "ID", "trust the key of this id no longer (never the last key)", false, true},
           }},
          {"channel", channel,
           "Writes APP/Contents/Resources/update-channel.json: the product and release directory the app checks.",
           FlagCheck::strict,
           {
               {"--app", "APP", "the finished bundle, before it is code-signed", true},
               {"--product", "P", "the product name; this build's is " + product, true},
               {"--source", "URL",
                "the release directory (default " + UpdateChannel::defaultSource() +
                    "); given again, mirrors tried in order when the ones before fail", false, true},
           }},
          {"publish", publish,
           "Copies the release of ROOT to an S3-compatible object store: store files, then copies and patches, each "
           "read back, then latest.json if the store still offers what it did at the start.",
           FlagCheck::strict,
           {
               {"--root", "ROOT", "the signed release folder", true},
               {"--endpoint", "URL", "the store's S3 endpoint (path-style requests)", true},
               {"--bucket", "B", "the bucket", true},
               {"--prefix", "P", "key prefix of the release directory in the bucket (the part a client's source URL ends in)"},
               {"--channel", "NAME", "publish the release channel NAME (ROOT/" + product + "-NAME); default stable"},
               {"--keys", "KEYS", "trusted-keys file the release must verify with (default: this build's keys)"},
               {"--credentials", "FILE",
                "file of AWS_ACCESS_KEY_ID=... and AWS_SECRET_ACCESS_KEY=... lines (default: those environment variables)"},
               {"--region", "R", "the region the requests are signed for (default us-east-1)"},
               {"--part-mib", "N", "send files of N MiB or more in parts of N MiB (default 8; 5 to 64)"},
               {"--take-over-lock", "",
                "take the store's lock object whoever holds it (one left by a publish that was killed; never while "
                "another publish runs)"},
           }},
      }};
  return tool;
}

int runRelease(const Arguments& args) { return dispatch(args, releaseTool()); }

}  // namespace quorvelle::cli
