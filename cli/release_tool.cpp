/*
 * Builds the QuorvelleRelease command table and runs the commands it lists. runRelease hands the
 * arguments to dispatch with the table that releaseTool builds once, and each entry pairs a
 * command name with its handler, its help text and its flags. sign reads and checks every option,
 * notes file and signing key before signRelease writes anything, and only warns about keys the
 * trust list lacks. channel checks the product and every source before the channel file is
 * written. verify chooses between the site check and the local check by whether --url is given.
 */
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

#include "cli/publish_command.h"
#include "releasing/release_folder.h"
#include "releasing/release_signing.h"
#include "releasing/trust_list.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/platform/build_config.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "base/text.h"
#include "base/url.h"
#include "release/release_layout.h"
#include "release/system_version.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"
#include "release/update_signer.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

// A language code as an app asks for notes in: "en", "de", "pt-BR", "zh-Hans", "es-419".
bool isLanguageCode(std::string_view text) {
  // Applies `rule` to every character of `part`. It is true for an empty part, so both callers
  // test the size first and rely on || stopping there.
  auto all = [](std::string_view part, auto rule) { return std::all_of(part.begin(), part.end(), rule); };
  // The primary subtag is everything before the first dash, or the whole text when there is none,
  // since substr with npos reads to the end.
  size_t dash = text.find('-');
  std::string_view primary = text.substr(0, dash);
  // Only 2 or 3 lowercase letters pass: "en" is accepted, while "EN", "e" and "engl" are refused.
  // An empty text fails here too.
  if (primary.size() < 2 || primary.size() > 3 || !all(primary, [](char c) { return c >= 'a' && c <= 'z'; })) {
    return false;
  }
  // Each later subtag must be 2 to 8 letters or digits in any case. "pt-BR" leaves "BR", "es-419"
  // leaves "419" and "zh-Hans" leaves "Hans", and all are accepted. "en-" leaves an empty part and
  // "en-x" a one-letter one, and both are refused.
  while (dash != std::string_view::npos) {
    text.remove_prefix(dash + 1);
    dash = text.find('-');
    std::string_view part = text.substr(0, dash);
    auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (part.size() < 2 || part.size() > 8 || !all(part, alphanumeric)) return false;
  }
  return true;
}

// Reads every notes file and checks every value, so that a bad one stops sign before it writes.
ReleaseChanges readChanges(const Arguments& args) {
  ReleaseChanges changes;
  // Each entry is split at its first '=', so a file path may itself hold '=': "en=a=b.txt" reads
  // the file "a=b.txt".
  for (const std::string& entry : arguments(args, "--notes")) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos) throw UpdateError(UpdateErrorCode::notesLanguage, entry + " is not LANG=FILE");
    std::string language = entry.substr(0, equals);
    // The language and duplicate checks come before the file is read, so a bad or repeated code
    // fails without touching the disk. Duplicates compare exactly, so "pt-BR" and "pt-br" count as
    // two languages.
    if (!isLanguageCode(language)) throw UpdateError(UpdateErrorCode::notesLanguage, language + " is not a language code (en, pt-BR)");
    if (changes.notes.contains(language)) throw UpdateError(UpdateErrorCode::notesLanguage, language + " is given twice");
    std::string file = entry.substr(equals + 1);
    std::string text = platform::readFile(file);
    // Notes are shown as text and stored in JSON, which holds UTF-8 only.
    if (!base::isValidUtf8(text)) throw UpdateError(UpdateErrorCode::notesUnreadable, file + " is not UTF-8 text");
    changes.notes[language] = std::move(text);
  }
  changes.mandatory = present(args, "--mandatory");
  // The version only has to parse. The text is kept as given, not in its parsed form.
  if (auto minVersion = argument(args, "--min-version")) {
    if (!UpdateVersion::parse(*minVersion)) throw UpdateError(UpdateErrorCode::minVersion, *minVersion + " is not a version");
    changes.minVersion = *minVersion;
  }
  if (auto days = argument(args, "--rollout-days")) {
    // At most three digits keeps std::stoi from overflowing or accepting signs, spaces and
    // trailing letters. "007" is read as 7, and 367 to 999 are refused by the bound.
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
    // Four digits bound the value to 0..9999 with no separate range check, and "0" is accepted.
    if (!digits) throw UpdateError(UpdateErrorCode::patchesBack, *back + " is not a number of releases (0 to 9999)");
    changes.patchesBack = std::stoi(*back);
  }
  return changes;
}

}  // namespace

int verifyCommand(const Arguments& args) {
  // The presence of --url alone picks the site check. The same arguments, with all their other
  // flags, go to whichever check runs.
  if (present(args, "--url")) return verifyUrl(args);
  return releaseVerify(args);
}

int keygen(const Arguments& args) {
  fs::path out = standardised(need(args, "--out"));
  auto signer = UpdateSigner::generate();
  // The private key is written before anything is printed, so a failed write leaves no public
  // entry on standard output to be added to a keys file.
  platform::writeNewPrivateFile(out, signer->privatePEM());
  std::cout << signer->publicEntryJSON() << "\n" << std::flush;
  return 0;
}

// Every --key in order: the first signs the envelope's keyId/signature pair, which clients that
// know no "signatures" read alone, so it is the key the oldest installs trust.
std::vector<std::shared_ptr<UpdateSigner>> readSigners(const Arguments& args) {
  // Called only to fail when no --key is given, and its value is dropped. arguments() then yields
  // every --key in command-line order.
  need(args, "--key");
  std::vector<std::shared_ptr<UpdateSigner>> signers;
  for (const std::string& file : arguments(args, "--key")) {
    try {
      signers.push_back(UpdateSigner::fromPEM(platform::readFile(file)));
    } catch (const UpdateError& error) {
      // Keeps the error's kind but prefixes the key file's path to its detail, so that with
      // several --key files the message names the one that failed.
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

  // Signers are read after readChanges, so a bad notes file or option is reported before any
  // private key is read.
  const auto signers = readSigners(args);
  // Before anything is written: a release signed by a key the apps lack reaches none of them.
  std::vector<std::string> keyIds;
  // Only each signer's key id is passed to the trust check.
  for (const auto& signer : signers) keyIds.push_back(signer->keyId());
  // Each warning that checkSigningKeys returns is printed with printError, and signing goes on.
  // The --allow-untrusted-key switch and the build's trustsRepositoryKey setting are passed for it
  // to weigh.
  for (const std::string& warning : checkSigningKeys(keyIds, readTrustList(argument(args, "--keys")),
                                                     present(args, "--allow-untrusted-key"),
                                                     build::trustsRepositoryKey)) {
    printError(warning);
  }
  // signRelease does all the writing into ROOT, with --channel passed as given. The summary of the
  // signed release is printed only once it returns.
  const UpdateManifest offered =
      signRelease(SignRequest{root, version, argument(args, "--channel"), allowOlder, changes}, signers);
  std::cout << releaseSummary(offered) << "\n" << std::flush;
  return 0;
}

int channel(const Arguments& args) {
  fs::path app = standardised(need(args, "--app"));
  std::string product = need(args, "--product");
  std::vector<std::string> sources = arguments(args, "--source");
  // With no --source, the app gets the default source alone and no mirrors.
  if (sources.empty()) sources.push_back(UpdateChannel::defaultSource());
  // The app would read such a file as no channel at all, and so never look for updates.
  if (!UpdateChannel::isProductName(product)) {
    throw UpdateError(UpdateErrorCode::channelProduct, product + " is not a product name (1 to 40 of a-z, 0-9 and -, not starting or ending with -)");
  }
  if (product != UpdateChannel::macProduct) {
    throw UpdateError(UpdateErrorCode::channelProduct, product + " is not this build's product " + UpdateChannel::macProduct +
                                             ", so the manifest command of this build would refuse the bundle");
  }
  // Every source, mirrors included, is checked before the file is written, so one bad mirror
  // leaves the bundle untouched. The URL in the message goes through redactedUrl.
  for (const std::string& source : sources) {
    if (!UpdateChannel::isAllowedSource(source)) {
      throw UpdateError(UpdateErrorCode::channelSource, base::redactedUrl(source) + " is not an https URL (or http to a loopback host) without user, password or query");
    }
  }
  // The first is "source", which every module reads; the rest are "mirrors", tried in order after it.
  UpdateChannel::write(app, product, sources.front(), std::vector<std::string>(sources.begin() + 1, sources.end()));
  // Prints the path of the channel file the bundle now holds.
  std::cout << UpdateChannel::channelFile(app).string() << "\n" << std::flush;
  return 0;
}

const Tool& releaseTool() {
  // Function-local statics are built once, on the first call, with initialisation the language
  // makes thread-safe. product also feeds the help texts below.
  static const std::string product = UpdateChannel::macProduct;
  // Prefixes the paths named in the sign descriptions, as "ROOT/<product>/".
  static const std::string productFolder = "ROOT/" + product + "/";
  // Each command entry is a name, its handler, a description, a FlagCheck and its flags. Each flag
  // is a name, a value placeholder (empty for a switch read with present()) and its help text.
  // Next comes a bool set on flags such as --out, --root and --version, which handlers read with
  // need(). A second bool is set on --key, --notes and --source, which handlers read as lists with
  // arguments().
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
  // The table is a static, so the returned reference stays valid for the rest of the program.
  return tool;
}

// Matching the command name and checking the flags are left to dispatch, using this table.
int runRelease(const Arguments& args) { return dispatch(args, releaseTool()); }

}  // namespace quorvelle::cli
