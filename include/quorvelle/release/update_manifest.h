// One release of the app for one product: its version, notes, executable and every file with its
// size and SHA-256. Its canonical bytes are exactly what gets signed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelle/release/update_version.h"

namespace quorvelle {

struct UpdateFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  bool executable = false;

  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

// Where a release too large to list inline keeps its files: a store file named by the SHA-256 of
// its bytes, whose size and hash the signed manifest carries.
struct UpdateFileList {
  std::string sha256;
  int64_t size = 0;

  friend bool operator==(const UpdateFileList&, const UpdateFileList&) = default;
};

// Small files of a release stored together: a store file named by the SHA-256 of its bytes, which
// are its members' bytes one after the other in the order `files` lists them (indices into the
// manifest's files). A client that would fetch most of the members may fetch the pack instead and
// split it by the members' sizes, checking each member's SHA-256; the members stay in the store
// for every other client. A pack whose size is not its members' sum is never used.
struct UpdatePack {
  std::string sha256;
  int64_t size = 0;
  std::vector<int64_t> files;

  friend bool operator==(const UpdatePack&, const UpdatePack&) = default;
};

struct UpdateManifest {
  int64_t format = 1;
  std::string product;
  std::string version;
  std::string commit;
  int64_t issued = 0;
  bool mandatory = false;
  std::string minVersion;
  std::map<std::string, std::string> notes;
  // Over how many days the release reaches every install in timed checks (0: at once). Written
  // only when set, so a release without a rollout has the same bytes as before; older clients
  // ignore the member and offer the release at once.
  int64_t rolloutDays = 0;
  // The oldest system version the release runs on (SystemVersion text, "14" or "14.5"); empty:
  // any. Written only when set; older clients ignore it and offer the release anyway.
  std::string minSystemVersion;
  // When the rollout began, in milliseconds since 1970: the first signing of this version with a
  // rollout, kept through every re-signing so that a refreshed `issued` does not start the
  // rollout over. 0: none kept, the rollout counts from `issued` (as older clients always do).
  // Written only when set.
  int64_t rolloutStart = 0;
  // The release channel the release was signed for; empty means "stable". Written only when set,
  // so a stable release keeps the bytes it had; older clients ignore the member.
  std::string channel;
  std::string exe;
  std::vector<UpdateFile> files;
  // Set for a release whose files are listed in a store file instead of "files", which the signed
  // bytes then leave empty: an older client finds its exe in no file and refuses the release with
  // "manifest_exe". Written only when set, so the inline form keeps its bytes.
  std::optional<UpdateFileList> fileList;
  // Packs of small files ("packs"), written only when there are any: older clients ignore the
  // member and fetch every file on its own. In the listed form they travel in the file list.
  std::vector<UpdatePack> packs;

  // The largest file list a reader takes: about two million files.
  static constexpr int64_t maxFileListBytes = 512LL * 1024 * 1024;

  UpdateManifest() = default;
  UpdateManifest(std::string product_, std::string version_, std::string exe_);

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;

  // The manifest of the bundle at `folder`: every regular file in listing order. Does not check.
  // Throws "manifest_link" for a link or other non-regular item, "staged_missing" for a missing
  // folder, and the platform's file errors; the first problem in listing order wins. Files are
  // hashed by up to `workers` threads of its own (UpdateFiles::hashWorkers() when not given), all
  // joined before it returns or throws. May block for as long as hashing the folder takes.
  static UpdateManifest fromFolder(const std::filesystem::path& folder, const std::string& product,
                                   const std::string& version, const std::string& exe);
  static UpdateManifest fromFolder(const std::filesystem::path& folder, const std::string& product,
                                   const std::string& version, const std::string& exe, unsigned workers);

  // Reads the JSON (defaults for missing or null members) without checking. Throws
  // "manifest_unreadable" with the reader's description.
  static UpdateManifest decode(std::string_view bytes);
  // decode, then check.
  static UpdateManifest parse(std::string_view bytes);

  // Canonical bytes: pretty-printed, keys sorted, "/" unescaped, every member written (rolloutDays,
  // rolloutStart and channel only when set).
  std::string toBytes() const;

  // Throws the first broken rule as UpdateError. A manifest with a `fileList` and no files yet
  // passes the file rules until its list is attached.
  void check() const;

  // The same manifest in the listed form: `files` moved into a list whose bytes are returned, and
  // `fileList` naming them.
  std::pair<UpdateManifest, std::string> withFileList() const;
  // The canonical bytes of a file list: {"files": [...]} with the manifest's own file members,
  // and "packs" when there are any.
  static std::string fileListBytes(const std::vector<UpdateFile>& files, const std::vector<UpdatePack>& packs = {});
  // Takes `bytes` as this manifest's file list: their size and SHA-256 must be what `fileList`
  // names ("hash_mismatch", detail "file list", before a byte is parsed), then they are read as
  // the files ("manifest_unreadable") and the whole manifest checked. Throws "manifest_hash" when
  // the manifest has no list or holds files already.
  void attachFileList(std::string_view bytes);
  // Whether `pack` can be used: a well-formed SHA-256, members that are files of this manifest,
  // each once, and a size that is their sum. Packs are an optional road, so one that fails this
  // is ignored, never a reason to refuse the release.
  bool packIsSound(const UpdatePack& pack) const;

  // Whether the files still have to be fetched from the list.
  bool awaitsFileList() const { return fileList && files.empty(); }

  static bool isSafePath(std::string_view path);
  static bool isSha256(std::string_view text);

  // The notes for `language`, falling back to "en", else "".
  std::string notesFor(const std::string& language) const;
  bool isMandatory(const UpdateVersion& running) const;
  // Whether this release is a later version than `running`, the one question before it may be
  // offered or installed. A version that does not read as one is never newer.
  bool isNewerThan(const UpdateVersion& running) const;
  // When a timed check may first offer this release to an install that drew `fraction` in
  // [0, 1): the rollout's start (`rolloutStart`, else `issued`) + fraction × rolloutDays days, in
  // milliseconds since 1970.
  int64_t rolloutTime(double fraction) const;
  // The channel the release was signed for: `channel`, or "stable" when it is empty.
  std::string channelName() const { return channel.empty() ? "stable" : channel; }
  // `version` parsed, or 0.0 when it does not parse.
  UpdateVersion parsedVersion() const;
  int64_t totalSize() const;
};

}  // namespace quorvelle
