// The road of a release's store files into the staged bundle: each planned download through the
// download window, as the whole file (compressed on the wire or not, continued after the bytes an
// earlier run left) or built from a patch against its live copy, from each of the channel's
// sources in turn. The HTTP callbacks only keep the bytes and say whether an answer's body is
// wanted; what an answer means (go on, start over, no patch, failure) is decided from its head
// after the request returns. Thread-safe; blocking. Internal to the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/staging_plan.h"
#include "quorvelle/client/http_session.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_manifest.h"

namespace quorvelle {

// What the head of an answer for a whole store file means, for a request from offset `from`.
enum class FileAnswer {
  append,         // the rest after `from`, as asked
  whole,          // the whole file, which replaces any bytes kept
  startOver,      // the server cannot go on from `from`: a new request from the start
  failed,         // an answer other than 2xx: "download_failed", "HTTP <status>"
  unusableRange,  // a 206 without a usable Content-Range: "download_failed"
};
FileAnswer judgeFileAnswer(int64_t from, const HttpHead& head);

// The same for a patch after the `have` bytes kept of it; any answer but success is no patch,
// which means the whole file and no error.
enum class PatchAnswer { append, whole, startOver, noPatch };
PatchAnswer judgePatchAnswer(int64_t have, const HttpHead& head);

class StoreFetch {
 public:
  // Bytes written, and bytes that have to be fetched again.
  using Progressed = std::function<void(int64_t written, int64_t again)>;
  using Progress = std::function<void(int64_t done, int64_t total)>;

  // The credentials of store-file requests, by source (as the channel's sources() names it); a
  // source without an entry gets none. `channel`, `session` and `headers` must outlive this object.
  using SourceHeaders = std::map<std::string, std::vector<std::string>>;
  StoreFetch(const UpdateChannel& channel, HttpSession& session, const SourceHeaders& headers)
      : channel_(channel), session_(session), headers_(headers) {}

  // The planned downloads through the download window: UpdateClient::smallFileWindow at a time,
  // of which UpdateClient::downloadWindow at most are large bodies or patches. Marks each one
  // that lands as hashed in `plan`. `progress` gets the bytes done of plan.total, which grows when
  // a download starts over and shrinks to a patch's size once it is applied.
  void fetchPlanned(const UpdatePaths& layout, const UpdateManifest& manifest, StagingPlan& plan, const Progress& progress,
                    const Cancellation* cancel) const;

  // Downloads `file` to `temporary`, going on after the `have` bytes an earlier run left there,
  // then moves it to its place in the bundle at `into` once its size and hash check. With a
  // `source` and no whole-file bytes left by an earlier run, tries a patch first.
  // Each of the channel's sources in turn, until one gives the file: a source that cannot be
  // reached, answers other than 2xx or sends other bytes is passed over.
  void download(const UpdateFile& file, const std::filesystem::path& temporary, int64_t have,
                const std::filesystem::path& into, const std::optional<PatchSource>& source, const Progressed& progressed,
                const Cancellation* cancel) const;

 private:
  // What one attempt at a whole file gave: whether the result kept the earlier bytes, how many
  // bytes it wrote, and the "size_mismatch" or "hash_mismatch" of a result that does not check.
  struct Attempt {
    bool continued = false;
    int64_t fetched = 0;
    std::optional<UpdateError> mismatch;
  };

  void downloadFrom(const UpdateChannel& at, const UpdateFile& file, const std::filesystem::path& temporary, int64_t have,
                    const std::filesystem::path& into, const std::optional<PatchSource>& source,
                    const Progressed& progressed, const Cancellation* cancel) const;
  // Builds `file` at `output` from the release's patch against `source`, going on after the patch
  // bytes an earlier run kept beside `temporary`; false, with nothing left at `output` or kept,
  // and progress set for the whole file, when there is no patch or it does not check.
  bool patch(const UpdateChannel& at, const UpdateFile& file, const PatchSource& source, const std::filesystem::path& temporary,
             const std::filesystem::path& output, const Progressed& progressed, const Cancellation* cancel) const;
  // One attempt of download, started over from the first byte when the server cannot go on from
  // `from`. Throws "download_failed" for an answer other than 2xx, and what the disk or the link
  // gave; what arrived before the link failed stays in `temporary` for the next run.
  Attempt fetch(const UpdateChannel& at, const UpdateFile& file, const std::filesystem::path& temporary, int64_t from,
                const Progressed& progressed, const Cancellation* cancel) const;

  // The credentials for requests to `at`'s source.
  const std::vector<std::string>& headersOf(const UpdateChannel& at) const;

  const UpdateChannel& channel_;
  HttpSession& session_;
  const SourceHeaders& headers_;
};

}  // namespace quorvelle
