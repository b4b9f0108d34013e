/*
 * Builds, serializes, reads and validates the manifest that describes a release: its product,
 * version, executable path, rollout settings, and the files with their sizes and SHA-256 hashes,
 * which packs may group by index. fromFolder walks a bundle folder and hashes its regular files.
 * toBytes writes canonical JSON, decode reads it back without judging the values, and parse runs
 * check afterwards, which throws UpdateError for the first rule broken. In the listed form,
 * withFileList moves files and packs into separate bytes named by their hash and size;
 * attachFileList compares bytes against that hash and size before it decodes and checks them. The
 * remaining queries answer, for a running version, whether the release is newer or mandatory and
 * when its rollout reaches a given fraction.
 */
#include "quorvelle/release/update_manifest.h"

#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "release/system_version.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"

namespace quorvelle {

namespace {

// 1 to 40 bytes of a-z, 0-9 and "-", not beginning or ending with "-". The channel applies the
// same rule; release keeps its own copy because it must not depend on location.
bool isProductName(std::string_view text) {
  // Empty and over-long names fail before the loop runs. For example, "a-b" passes, while "a_b"
  // fails on the underscore and "Kivran" fails on the capital.
  if (text.empty() || text.size() > 40 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The version names files and folders of a release (manifest-<version>.json and the like), and
// its suffix after "+" or "-" is not looked at by parsing; so nothing in it may reach outside
// the name it is put into.
bool isPathNeutral(std::string_view version) {
  // Tested apart because "." and ".." use only allowed characters yet name the current or parent
  // folder. Longer runs of dots such as "..." stay allowed. Slashes, backslashes, control bytes
  // and DEL are refused anywhere, so "1.2-/../../x" fails at its first slash.
  if (version == "." || version == "..") return false;
  for (char c : version) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Horizontal white space at the start of `text` (space separators and tab).
bool beginsWithBlank(std::string_view text) {
  // The text must not be empty, because front() on an empty view is undefined; isSafeComponent
  // tests for empty first. The lead byte gives the byte length of the first UTF-8 character (a
  // lead of 0xE3 gives 3), so trimHorizontal sees exactly that character. The character counts as
  // a blank when trimming leaves nothing.
  auto lead = static_cast<unsigned char>(text.front());
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return base::trimHorizontal(text.substr(0, length)).empty();
}

// Judges one component between slashes. Empty components come from "//" or from a leading or
// trailing slash. A leading dot refuses ".", ".." and hidden names alike. Control bytes and the
// nine characters in the switch are refused anywhere in the name, but trailing dots and blanks are
// let through.
bool isSafeComponent(std::string_view component) {
  if (component.empty() || component.front() == '.' || beginsWithBlank(component)) return false;
  for (char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    switch (c) {
      case '"': case '<': case '>': case '|': case ':': case '*': case '?': case '\\': case '/':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Splits at every '/' and keeps empty pieces: "a/b" gives {"a","b"}, "a/" gives {"a",""}, and ""
// gives {""}. The views point into the caller's text, so that text must outlive them.
std::vector<std::string_view> splitAtSlash(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

// Reads one entry of "files". A wrong member type throws base::JsonError, which decode and
// attachFileList turn into manifestUnreadable. Absent members keep their defaults, so {"size": 3}
// gives an empty path and hash that only check will refuse.
UpdateFile decodeFile(const base::Json& value) {
  if (!value.is_object()) throw base::JsonError("member \"files\" is not an array of objects");
  UpdateFile file;
  file.path = base::readString(value, "path");
  file.size = base::readInt(value, "size");
  file.sha256 = base::readString(value, "sha256");
  file.executable = base::readBool(value, "executable");
  return file;
}

// An absent or null "files" gives an empty list. Each array element becomes exactly one file or an
// exception, so the array size is the right amount to reserve.
std::vector<UpdateFile> decodeFiles(const base::Json& json) {
  std::vector<UpdateFile> files;
  if (const base::Json* list = base::readArray(json, "files")) {
    files.reserve(list->size());
    for (const base::Json& file : *list) files.push_back(decodeFile(file));
  }
  return files;
}

// Reads packs for structure only. Indexes must be JSON integers that fit int64_t, so an unsigned
// value above 2^63-1 is refused rather than wrapping to a negative index in get<int64_t>. Whether
// an index names a real file and whether the sizes add up is left to packIsSound.
std::vector<UpdatePack> decodePacks(const base::Json& json) {
  std::vector<UpdatePack> packs;
  const base::Json* list = base::readArray(json, "packs");
  if (!list) return packs;
  for (const base::Json& value : *list) {
    if (!value.is_object()) throw base::JsonError("member \"packs\" is not an array of objects");
    UpdatePack pack{base::readString(value, "sha256"), base::readInt(value, "size"), {}};
    // A pack object without "files" keeps an empty index list, which packIsSound finds unsound.
    if (const base::Json* members = base::readArray(value, "files")) {
      pack.files.reserve(members->size());
      for (const base::Json& index : *members) {
        if (!index.is_number_integer() || (index.is_number_unsigned() && index.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
          throw base::JsonError("member \"files\" of a pack is not an array of integers");
        }
        pack.files.push_back(index.get<int64_t>());
      }
    }
    packs.push_back(std::move(pack));
  }
  return packs;
}

// Uses the same member names decodePacks reads, so packs round-trip through both forms.
base::Json encodePacks(const std::vector<UpdatePack>& packs) {
  base::Json list = base::Json::array();
  for (const UpdatePack& pack : packs) {
    list.push_back(base::Json{{"files", pack.files}, {"sha256", pack.sha256}, {"size", pack.size}});
  }
  return list;
}

// Shared by toBytes and fileListBytes, so the inline and listed forms describe a file with the
// same members that decodeFile reads.
base::Json encodeFiles(const std::vector<UpdateFile>& files) {
  base::Json fileList = base::Json::array();
  for (const UpdateFile& file : files) {
    fileList.push_back(base::Json{
        {"executable", file.executable}, {"path", file.path}, {"sha256", file.sha256}, {"size", file.size}});
  }
  return fileList;
}

}  // namespace

UpdateManifest::UpdateManifest(std::string product_, std::string version_, std::string exe_)
    : product(std::move(product_)), version(std::move(version_)), exe(std::move(exe_)) {}

// Takes its worker count from UpdateFiles::hashWorkers. The result is not checked: an empty folder
// gives a manifest that check refuses for the missing exe.
UpdateManifest UpdateManifest::fromFolder(const std::filesystem::path& folder, const std::string& product,
                                          const std::string& version, const std::string& exe) {
  return fromFolder(folder, product, version, exe, UpdateFiles::hashWorkers());
}

UpdateManifest UpdateManifest::fromFolder(const std::filesystem::path& folder, const std::string& product,
                                          const std::string& version, const std::string& exe, unsigned workers) {
  UpdateManifest manifest(product, version, exe);
  // A folder that does not exist throws staged_missing before anything is hashed, as the tests
  // show.
  std::vector<UpdateFiles::Item> items = UpdateFiles::list(folder);

  // Only the files before the first link (or other non-regular item) would have been hashed by a
  // walk in listing order; that item is the error unless one of those files fails first.
  const UpdateFiles::Item* firstRefused = nullptr;
  // These pointers point into items, which lives until return. files and paths stay parallel,
  // index for index, and so do the outcomes of hashInOrder.
  std::vector<const UpdateFiles::Item*> files;
  std::vector<std::string> paths;
  for (const UpdateFiles::Item& item : items) {
    // Folders make no entries. The manifest lists files only, and their folders follow from the
    // paths.
    if (item.kind == UpdateFiles::Kind::directory) continue;
    if (item.kind != UpdateFiles::Kind::file) {
      firstRefused = &item;
      break;
    }
    files.push_back(&item);
    paths.push_back(item.path);
  }

  // The pairing below relies on hashed[i] belonging to paths[i], however many workers hash.
  std::vector<UpdateFiles::HashOutcome> hashed = UpdateFiles::hashInOrder(folder, paths, workers);
  // Scanning the outcomes in list order rethrows the first failing file, so the error does not
  // depend on which worker finished first.
  for (const UpdateFiles::HashOutcome& outcome : hashed) {
    if (outcome.failure) std::rethrow_exception(outcome.failure);
  }
  if (firstRefused) throw UpdateError(UpdateErrorCode::manifestLink, firstRefused->path);

  manifest.files.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Any of the owner, group or other execute bits (0111) marks a file executable: 0641 counts,
    // 0644 does not. The hash is moved out because the outcomes are not read again.
    manifest.files.push_back(
        UpdateFile{files[i]->path, files[i]->size, std::move(hashed[i].sha256), (files[i]->mode & 0111) != 0});
  }
  return manifest;
}

// Strict types come from the base readers, and a JsonError becomes manifestUnreadable with the
// reader's message as detail. An absent "format" reads as 1, and the other absent members keep
// their default values, so "{}" decodes to a manifest equal to UpdateManifest().
UpdateManifest UpdateManifest::decode(std::string_view bytes) {
  try {
    base::Json json = base::parseJsonObject(bytes);
    UpdateManifest manifest;
    manifest.format = base::readInt(json, "format", 1);
    manifest.product = base::readString(json, "product");
    manifest.version = base::readString(json, "version");
    manifest.commit = base::readString(json, "commit");
    manifest.issued = base::readInt(json, "issued");
    manifest.mandatory = base::readBool(json, "mandatory");
    manifest.minVersion = base::readString(json, "minVersion");
    manifest.notes = base::readStringMap(json, "notes");
    manifest.rolloutDays = base::readInt(json, "rolloutDays");
    manifest.minSystemVersion = base::readString(json, "minSystemVersion");
    manifest.rolloutStart = base::readInt(json, "rolloutStart");
    manifest.channel = base::readString(json, "channel");
    manifest.exe = base::readString(json, "exe");
    manifest.files = decodeFiles(json);
    // fileList is optional. Absent or null leaves it unset, which is the inline form; an object
    // sets it; anything else is unreadable.
    if (auto list = json.find("fileList"); list != json.end() && !list->is_null()) {
      if (!list->is_object()) throw base::JsonError("member \"fileList\" is not an object");
      manifest.fileList = UpdateFileList{base::readString(*list, "sha256"), base::readInt(*list, "size")};
    }
    manifest.packs = decodePacks(json);
    return manifest;
  } catch (const base::JsonError& error) {
    throw UpdateError(UpdateErrorCode::manifestUnreadable, error.what());
  }
}

// Decoding comes first, so structural faults (manifestUnreadable) are reported before any rule
// fault.
UpdateManifest UpdateManifest::parse(std::string_view bytes) {
  UpdateManifest manifest = decode(bytes);
  manifest.check();
  return manifest;
}

std::string UpdateManifest::toBytes() const {
  base::Json json = {
      {"commit", commit},       {"exe", exe},           {"files", encodeFiles(files)},
      {"format", format},       {"issued", issued},     {"mandatory", mandatory},
      {"minVersion", minVersion}, {"notes", base::Json(notes)}, {"product", product},
      {"version", version},
  };
  // The optional members are left out while they hold their defaults, so a manifest that uses none
  // of them writes none of their keys. decode reads an absent member back as that same default, so
  // the round trip still compares equal.
  if (rolloutDays != 0) json["rolloutDays"] = rolloutDays;
  if (!minSystemVersion.empty()) json["minSystemVersion"] = minSystemVersion;
  if (rolloutStart != 0) json["rolloutStart"] = rolloutStart;
  if (!channel.empty()) json["channel"] = channel;
  if (fileList) json["fileList"] = base::Json{{"sha256", fileList->sha256}, {"size", fileList->size}};
  if (!packs.empty()) json["packs"] = encodePacks(packs);
  return base::writeJson(json);
}

// The bytes of the listed form: the files, plus the packs when there are any, encoded exactly as
// toBytes encodes them inline.
std::string UpdateManifest::fileListBytes(const std::vector<UpdateFile>& files, const std::vector<UpdatePack>& packs) {
  base::Json json{{"files", encodeFiles(files)}};
  if (!packs.empty()) json["packs"] = encodePacks(packs);
  return base::writeJson(json);
}

// Returns the manifest to sign together with the list bytes to store beside it. The manifest's
// fileList holds the SHA-256 and byte count of exactly those bytes, which attachFileList compares
// later.
std::pair<UpdateManifest, std::string> UpdateManifest::withFileList() const {
  // The packs name files by their place in the list, so they go with it: the signed bytes stay small.
  std::string bytes = fileListBytes(files, packs);
  UpdateManifest listed = *this;
  listed.files.clear();
  listed.packs.clear();
  listed.fileList = UpdateFileList{base::sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
  return {std::move(listed), std::move(bytes)};
}

void UpdateManifest::attachFileList(std::string_view bytes) {
  // Allowed only while the list is still to come. A second attach, after files have been filled,
  // throws manifestHash.
  if (!awaitsFileList()) throw UpdateError(UpdateErrorCode::manifestHash, "no file list to attach");
  // Nothing of a list is parsed before it is known to be the one the signature names.
  if (static_cast<int64_t>(bytes.size()) != fileList->size || base::sha256Hex(bytes) != fileList->sha256) {
    // A wrong length and a wrong hash give the same error, and neither changes files or packs.
    throw UpdateError(UpdateErrorCode::hashMismatch, "file list");
  }
  try {
    const base::Json json = base::parseJsonObject(bytes);
    files = decodeFiles(json);
    packs = decodePacks(json);
  } catch (const base::JsonError& error) {
    // decodeFiles may already have filled files when decodePacks throws, so both are cleared and
    // no half-read list stays behind.
    files.clear();
    packs.clear();
    throw UpdateError(UpdateErrorCode::manifestUnreadable, error.what());
  }
  // An empty list would read as one still to come; it lists no exe either.
  if (files.empty()) throw UpdateError(UpdateErrorCode::manifestExe, exe + " is not in the files");
  // check now applies the file rules it skipped while files was empty, including the exe lookup.
  check();
}

// Judges one pack against this manifest's files. It needs a lowercase hash and at least one index,
// each index in range and used once, and pack.size equal to the sum of the named sizes. With sizes
// 10 and 20, {0,1} needs 30 and {1} needs 20, while {0,0} fails on the repeat. check never calls
// this, so an unsound pack does not refuse the release.
bool UpdateManifest::packIsSound(const UpdatePack& pack) const {
  if (!isSha256(pack.sha256) || pack.files.empty()) return false;
  std::unordered_set<int64_t> seen;
  int64_t sum = 0;
  for (int64_t index : pack.files) {
    if (index < 0 || index >= static_cast<int64_t>(files.size()) || !seen.insert(index).second) return false;
    const int64_t size = files[static_cast<size_t>(index)].size;
    // A negative size or an overflowing sum makes the pack unsound, so a wrapped sum can never
    // match pack.size.
    if (size < 0 || __builtin_add_overflow(sum, size, &sum)) return false;
  }
  return sum == pack.size;
}

void UpdateManifest::check() const {
  // The rules run in a fixed order and the first broken one throws: format, product, versions,
  // rollout, system version, channel, exe, then files. A manifest with several faults therefore
  // always reports the same one.
  if (format != 1) throw UpdateError(UpdateErrorCode::manifestFormat, "format " + std::to_string(format));
  if (!isProductName(product)) throw UpdateError(UpdateErrorCode::manifestProduct, product);
  // The version must both parse and be usable inside file and folder names; either failure gives
  // manifestVersion.
  if (!UpdateVersion::parse(version) || !isPathNeutral(version)) throw UpdateError(UpdateErrorCode::manifestVersion, version);
  if (!minVersion.empty() && !UpdateVersion::parse(minVersion)) throw UpdateError(UpdateErrorCode::manifestVersion, minVersion);
  // A year is the longest rollout anyone means; the bound keeps the arithmetic far from overflow.
  if (rolloutDays < 0 || rolloutDays > 366) throw UpdateError(UpdateErrorCode::manifestRollout, std::to_string(rolloutDays));
  if (!minSystemVersion.empty() && !SystemVersion::isValid(minSystemVersion)) {
    throw UpdateError(UpdateErrorCode::manifestVersion, minSystemVersion);
  }
  if (rolloutStart < 0) throw UpdateError(UpdateErrorCode::manifestRollout, "start " + std::to_string(rolloutStart));
  // A channel names a folder beside the product's; the product-name rule keeps it one name.
  if (!channel.empty() && !isProductName(channel)) throw UpdateError(UpdateErrorCode::manifestChannel, channel);

  // exe must be a safe path of exactly three pieces, compared case-sensitively: "Contents",
  // "MacOS" and a name. "contents/MacOS/App" and "Contents/MacOS/Sub/App" are both refused.
  if (!isSafePath(exe)) throw UpdateError(UpdateErrorCode::manifestExe, exe);
  std::vector<std::string_view> exePieces = splitAtSlash(exe);
  if (exePieces.size() != 3 || exePieces[0] != "Contents" || exePieces[1] != "MacOS")
    throw UpdateError(UpdateErrorCode::manifestExe, exe);

  if (fileList) {
    // A present fileList needs a lowercase SHA-256 and a size from 1 to maxFileListBytes. This
    // bounds the bytes that attachFileList will hash and parse.
    if (!isSha256(fileList->sha256) || fileList->size <= 0 || fileList->size > maxFileListBytes) {
      throw UpdateError(UpdateErrorCode::manifestHash, "file list");
    }
    if (files.empty()) return;  // the file rules run once the list is attached
  }

  // Lower-cased paths seen so far: one set lookup per file keeps large bundles linear.
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  // Lower-cased folders that hold a listed file. A path cannot be a file and a folder at once:
  // such a release could never be staged, and which download failed would depend on timing.
  std::unordered_set<std::string> folders;
  for (const UpdateFile& file : files) {
    if (!isSafePath(file.path)) throw UpdateError(UpdateErrorCode::manifestPath, file.path);
    std::string folded = base::lowercase(file.path);
    // A path is refused when its folded form repeats an earlier path or equals a folder of an
    // earlier file. After "a/b/c", the path "A/B" folds to "a/b", which is already a folder.
    if (folders.contains(folded) || !seen.insert(folded).second) throw UpdateError(UpdateErrorCode::manifestPath, file.path);
    // Each prefix that ends before a '/' is a folder of this file. If an earlier file has that
    // name ("a", then "a/b"), the path is refused. Cutting only at slashes keeps "ab" and "a.b/c"
    // apart from "a/b".
    for (size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      std::string folder = folded.substr(0, slash);
      if (seen.contains(folder)) throw UpdateError(UpdateErrorCode::manifestPath, file.path);
      folders.insert(std::move(folder));
    }
    // Hash and size are checked after the path, so a file broken in both reports manifestPath.
    // Files are checked in list order, so the first bad file decides the error.
    if (!isSha256(file.sha256) || file.size < 0) throw UpdateError(UpdateErrorCode::manifestHash, file.path);
  }
  // The lookup goes through the folded set, so "Contents/MacOS/app" matches a listed
  // "Contents/MacOS/App".
  if (!seen.contains(base::lowercase(exe))) throw UpdateError(UpdateErrorCode::manifestExe, exe + " is not in the files");
}

// Accepts relative, valid UTF-8 paths whose every slash-separated component passes
// isSafeComponent. '\\' and ':' are refused anywhere in the path.
bool UpdateManifest::isSafePath(std::string_view path) {
  // The length limit counts UTF-16 code units, not bytes, so a three-byte character counts once
  // and a four-byte one twice.
  if (path.empty() || !base::isValidUtf8(path) || base::utf16Length(path) > 260) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  for (std::string_view component : splitAtSlash(path))
    if (!isSafeComponent(component)) return false;
  return true;
}

// Exactly 64 lowercase hex digits. Upper case is refused, so each hash has one spelling and can be
// compared as text.
bool UpdateManifest::isSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An exact, case-sensitive match wins unless its text is empty. Next comes "en", returned even
// when empty, and otherwise "". So "fr-CH" and "FR" fall back to English, not to "fr".
std::string UpdateManifest::notesFor(const std::string& language) const {
  if (auto it = notes.find(language); it != notes.end() && !it->second.empty()) return it->second;
  if (auto it = notes.find("en"); it != notes.end()) return it->second;
  return "";
}

// The flag makes every running version update. Otherwise only versions below minVersion must
// update, and an empty or unparsable minVersion never forces one.
bool UpdateManifest::isMandatory(const UpdateVersion& running) const {
  if (mandatory) return true;
  std::optional<UpdateVersion> minimum = UpdateVersion::parse(minVersion);
  return minimum && running < *minimum;
}

// Compares as versions, not as text, so "1.10" is newer than "1.9". A version that does not parse
// is never newer.
bool UpdateManifest::isNewerThan(const UpdateVersion& running) const {
  std::optional<UpdateVersion> parsed = UpdateVersion::parse(version);
  return parsed && running < *parsed;
}

// Falls back to 0.0 for a version that does not parse. check refuses such versions, so the
// fallback appears only on unchecked manifests.
UpdateVersion UpdateManifest::parsedVersion() const {
  return UpdateVersion::parse(version).value_or(UpdateVersion(0, 0));
}

int64_t UpdateManifest::totalSize() const {
  // Saturates rather than overflowing on sizes that no real bundle has.
  int64_t total = 0;
  for (const UpdateFile& file : files)
    if (__builtin_add_overflow(total, file.size, &total)) return std::numeric_limits<int64_t>::max();
  return total;
}

// Returns the time, in the same milliseconds as rolloutStart and issued, at which the rollout
// reaches fraction: the start plus that fraction of rolloutDays days. With 4 days and 0.5, that is
// start + 0.5 × 4 × 86,400,000 = start + 172,800,000.
int64_t UpdateManifest::rolloutTime(double fraction) const {
  const int64_t start = rolloutStart != 0 ? rolloutStart : issued;
  // Zero days, a zero or negative fraction, and NaN (which fails fraction > 0) all give the start
  // itself; fractions above 1 are clamped to 1.
  if (rolloutDays <= 0 || !(fraction > 0)) return start;
  if (fraction >= 1) fraction = 1;
  // The cast truncates the product toward zero. check caps rolloutDays at 366, so the product
  // stays far inside int64 range and only the addition can overflow.
  int64_t turn = 0;
  // Saturates: a start near the end of the range must not wrap to a turn long past.
  if (__builtin_add_overflow(start, static_cast<int64_t>(fraction * static_cast<double>(rolloutDays) * 86400000.0), &turn)) {
    return std::numeric_limits<int64_t>::max();
  }
  return turn;
}

}  // namespace quorvelle
