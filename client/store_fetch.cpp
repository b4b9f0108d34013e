#include "client/store_fetch.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "client/byte_counter.h"
#include "client/download_window.h"
#include "client/update_packs.h"
#include "client/update_patch.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "quorvelle/client/update_client.h"
#include "release/store_names.h"
#include "release/update_files.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

using Progressed = StoreFetch::Progressed;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// A patch whose result fails its checks, or that does not decode, costs one whole download.
bool patchMayBeRetried(const UpdateError& error) {
  return error.is(UpdateErrorCode::sizeMismatch) || error.is(UpdateErrorCode::hashMismatch) ||
         error.is(UpdateErrorCode::patchUnreadable);
}

// One request whose callbacks stop it by saying so, never by throwing: `onHead` returns whether
// the body is wanted, `onBody` whether more of it is. A request stopped that way ends through a
// cancellation of its own and returns normally; the caller's cancellation and every failure
// before the stop are thrown as always.
void getWhileWanted(HttpSession& session, const std::string& url, const HttpGetOptions& options,
                    const std::function<bool(const HttpHead&)>& onHead,
                    const std::function<bool(const char*, size_t)>& onBody, const Cancellation* cancel) {
  Cancellation stop(cancel);
  bool stopped = false;
  try {
    session.get(
        url, options,
        [&](const HttpHead& head) {
          if (!onHead(head)) {
            stopped = true;
            stop.cancel();
          }
        },
        [&](const char* data, size_t size) {
          if (stopped) return;  // a session may deliver a piece already under way
          if (!onBody(data, size)) {
            stopped = true;
            stop.cancel();
          }
        },
        &stop);
  } catch (const TransportError&) {
    if (!stopped || (cancel && cancel->cancelled())) throw;
  }
}

// The bytes of one whole store file as they are written to its temporary file, hashed on the way
// and written in pieces of UpdateClient::downloadBuffer.
class WholeFile {
 public:
  WholeFile(const fs::path& path, const Progressed& progressed, int64_t& fetched)
      : path_(path), progressed_(progressed), fetched_(fetched) {}

  // Hashes the first `from` bytes an earlier run left; false when the file holds fewer.
  bool hashKept(int64_t from) {
    platform::UniqueFd in = platform::openNoFollow(path_, platform::openRead);
    if (!in.valid()) base::throwErrno(errno, "open", path_);
    std::string chunk(UpdateFiles::chunkSize, '\0');
    while (written_ < from) {
      std::ptrdiff_t got =
          platform::readOnce(in.get(), chunk.data(), static_cast<size_t>(std::min<int64_t>(from - written_, chunk.size())));
      if (got < 0) base::throwErrno(errno, "read", path_);
      if (got == 0) return false;
      digest_->update(chunk.data(), static_cast<size_t>(got));
      written_ += got;
    }
    return true;
  }

  // Goes on after the kept bytes.
  void openAppend() {
    buffer_.reserve(UpdateClient::downloadBuffer);
    platform::UniqueFd fd = platform::openNoFollow(path_, platform::openWrite | platform::openAppend);
    if (!fd.valid()) base::throwErrno(errno, "open", path_);
    out_ = std::move(fd);
  }

  // Writes the file anew: the kept bytes are dropped.
  void openFresh() {
    buffer_.reserve(UpdateClient::downloadBuffer);
    digest_.emplace();
    written_ = 0;
    std::error_code ignored;
    platform::disk::remove(path_, ignored);
    platform::UniqueFd fd = platform::openNoFollow(path_, platform::openWrite | platform::openCreate | platform::openExclusive, 0644);
    if (!fd.valid()) base::throwErrno(errno, "open", path_);
    out_ = std::move(fd);
  }

  // Keeps the next bytes; false, keeping none of them, when they would make the file longer than
  // `limit`: checked before anything is kept, so a body that decodes to more is stopped there.
  bool add(const char* data, size_t size, int64_t limit) {
    if (static_cast<int64_t>(size) > limit - written_ - static_cast<int64_t>(buffer_.size())) return false;
    while (size > 0) {
      size_t take = std::min(UpdateClient::downloadBuffer - buffer_.size(), size);
      buffer_.append(data, take);
      data += take;
      size -= take;
      if (buffer_.size() == UpdateClient::downloadBuffer) flush();
    }
    return true;
  }

  void flush() {
    if (buffer_.empty()) return;
    digest_->update(buffer_);
    platform::writeAll(out_.get(), buffer_.data(), buffer_.size(), path_);
    written_ += static_cast<int64_t>(buffer_.size());
    fetched_ += static_cast<int64_t>(buffer_.size());
    progressed_(static_cast<int64_t>(buffer_.size()), 0);
    buffer_.clear();
  }

  // Closes the file; whether it holds exactly `file`'s bytes.
  bool matches(const UpdateFile& file) {
    flush();
    if (out_.get() >= 0 && out_.close() != 0) base::throwErrno(errno, "close", path_);
    base::Sha256::Digest sum = digest_->finish();
    std::string_view bytes(reinterpret_cast<const char*>(sum.data()), sum.size());
    return written_ == file.size && UpdateFiles::hex(bytes) == file.sha256;
  }

 private:
  const fs::path& path_;
  const Progressed& progressed_;
  int64_t& fetched_;
  platform::UniqueFd out_;
  std::optional<base::Sha256> digest_{std::in_place};
  int64_t written_ = 0;
  std::string buffer_;
};

// One file built from a patch: the result, mapped at the entry's size, is decoded into and hashed
// as it is written; the patch bytes are kept beside it as they arrive, so that a run cut off can be
// continued after them. Nothing kept is trusted: a later run decodes it again, and the result is
// checked against the signed hash as a whole.
class PatchBuild {
 public:
  PatchBuild(const PatchReference& reference, const fs::path& output, int64_t size, fs::path kept)
      : reference_(reference), output_(platform::MappedFile::create(output, static_cast<size_t>(size))), keptPath_(std::move(kept)) {}

  // Decodes the patch bytes an earlier run kept and returns how many; 0, with nothing kept, when
  // there are none or they cannot begin this file's patch.
  int64_t resume() {
    std::optional<platform::MappedFile> earlier = platform::MappedFile::openReadOnly(keptPath_);
    if (earlier && earlier->size() < output_.size()) {
      try {
        start(false);
        decode(earlier->data(), earlier->size());
        kept_ = static_cast<int64_t>(earlier->size());
        return kept_;
      } catch (const UpdateError&) {
        // Refused by the decoder: spoiled on disk, or kept for another patch. Starting over is the cure.
      }
    }
    start(true);
    return 0;
  }

  // Forgets every patch byte so far: the patch begins again at its first byte.
  void restart() { start(true); }

  // Keeps and decodes the next patch bytes.
  void add(const char* data, size_t size) {
    platform::writeAll(keptFd_.get(), data, size, keptPath_);
    kept_ += static_cast<int64_t>(size);
    decode(data, size);
  }

  int64_t kept() const { return kept_; }

  // The SHA-256 of the result once the frame ended; throws as UpdatePatch::finish, and
  // "size_mismatch" when fewer bytes came out than the entry has.
  std::string finish(const std::string& path) {
    decoder_->finish();
    if (written_ != static_cast<int64_t>(output_.size())) throw UpdateError(UpdateErrorCode::sizeMismatch, path);
    base::Sha256::Digest sum = digest_->finish();
    return base::hexOf(sum.data(), sum.size());
  }

 private:
  void start(bool forget) {
    decoder_.emplace(reference_.bytes(), std::span<char>(output_.data(), output_.size()));
    digest_.emplace();
    written_ = 0;
    kept_ = 0;
    const unsigned flags =
        platform::openWrite | platform::openCreate | platform::openAppend | (forget ? platform::openTruncate : 0u);
    keptFd_ = platform::openRegular(keptPath_, flags, 0644);
    if (!keptFd_.valid()) base::throwErrno(errno, "open", keptPath_);
  }

  void decode(const char* data, size_t size) {
    decoder_->feed(data, size, [&](const char* bytes, size_t count) {
      digest_->update(bytes, count);
      written_ += static_cast<int64_t>(count);
      // Both files are mapped whole, and every page touched would stay counted in the app's memory
      // until the end: twice the file's size. What the decoder needs again is read in again.
      if (written_ / releaseStep != (written_ - static_cast<int64_t>(count)) / releaseStep) {
        output_.release();
        reference_.release();
      }
    });
  }

  static constexpr int64_t releaseStep = 16 << 20;

  const PatchReference& reference_;
  platform::MappedFile output_;
  fs::path keptPath_;
  platform::UniqueFd keptFd_;
  std::optional<UpdatePatch> decoder_;
  std::optional<base::Sha256> digest_;
  int64_t written_ = 0;
  int64_t kept_ = 0;
};

// Asks for the patch `url` after the `have` bytes `build` holds and feeds it what comes; returns
// what the answer meant. A whole patch that came instead of the rest replaces what was kept
// (`have` set to 0). `received`: the patch bytes that came. Throws "size_mismatch" for a patch
// no smaller than its file, which saves nothing.
PatchAnswer fetchPatch(HttpSession& session, const std::string& url, const std::vector<std::string>& credentials,
                       const UpdateFile& file, PatchBuild& build, int64_t& have, const Progressed& progressed,
                       const Cancellation* cancel, int64_t& received) {
  HttpGetOptions options;
  options.credentials = credentials;
  options.largeFile = true;
  options.from = have;
  PatchAnswer answer = PatchAnswer::whole;
  bool noSmaller = false;
  getWhileWanted(
      session, url, options,
      [&](const HttpHead& head) {
        answer = judgePatchAnswer(have, head);
        if (answer == PatchAnswer::whole && have > 0) {
          build.restart();
          have = 0;
        }
        return answer == PatchAnswer::append || answer == PatchAnswer::whole;
      },
      [&](const char* data, size_t size) {
        noSmaller = static_cast<int64_t>(size) >= file.size - build.kept();
        if (noSmaller) return false;
        received += static_cast<int64_t>(size);
        build.add(data, size);
        progressed(static_cast<int64_t>(size), 0);
        return true;
      },
      cancel);
  if (noSmaller) throw UpdateError(UpdateErrorCode::sizeMismatch, "the patch is no smaller");
  return answer;
}

// Builds `file` through `build` from the patch at `url`, going on after the patch bytes an earlier
// run kept; false when the release has no patch for it. Kept bytes are trusted only as far as the
// result's hash: when it differs the patch is fetched once more from its start, and what a second
// failure gave is thrown. `received`: the patch bytes on the wire in the last attempt.
bool decodePatch(HttpSession& session, const std::string& url, const std::vector<std::string>& credentials,
                 const UpdateFile& file, PatchBuild& build, const Progressed& progressed, const Cancellation* cancel,
                 int64_t& received) {
  for (int64_t have = build.resume();;) {
    received = 0;
    try {
      switch (fetchPatch(session, url, credentials, file, build, have, progressed, cancel, received)) {
        case PatchAnswer::noPatch:
          return false;
        case PatchAnswer::startOver:
          build.restart();
          have = 0;
          continue;
        case PatchAnswer::append:
        case PatchAnswer::whole:
          break;
      }
      if (build.finish(file.path) != file.sha256) throw UpdateError(UpdateErrorCode::hashMismatch, file.path);
      return true;
    } catch (const UpdateError& error) {
      if (have == 0 || !patchMayBeRetried(error)) throw;
      progressed(0, received);  // fetched for nothing: the file's share stays for the next attempt
      build.restart();
      have = 0;
    }
  }
}

// What a request for a whole file's bytes saw: what its head meant, its status, and whether the
// body ran past the file's size.
struct FileRequest {
  FileAnswer answer = FileAnswer::whole;
  long status = 0;
  bool tooLong = false;
};

// Asks for `file` from `from` on and keeps what comes in `out`.
FileRequest requestFile(HttpSession& session, const std::string& url, const std::vector<std::string>& credentials,
                        const UpdateFile& file, int64_t from, WholeFile& out, const Progressed& progressed,
                        const Cancellation* cancel) {
  HttpGetOptions options;
  options.credentials = credentials;
  options.largeFile = true;
  options.from = from;
  FileRequest seen;
  try {
    getWhileWanted(
        session, url, options,
        [&](const HttpHead& head) {
          seen.status = head.status;
          seen.answer = judgeFileAnswer(from, head);
          if (seen.answer == FileAnswer::append) out.openAppend();
          if (seen.answer == FileAnswer::whole) {
            // The whole file came back instead of the rest: it replaces what we had.
            if (from > 0) progressed(0, from);
            out.openFresh();
          }
          return seen.answer == FileAnswer::append || seen.answer == FileAnswer::whole;
        },
        [&](const char* data, size_t size) {
          seen.tooLong = !out.add(data, size, file.size);
          return !seen.tooLong;
        },
        cancel);
  } catch (const TransportError&) {
    // What arrived before the link failed is good for the next run to go on from.
    try {
      out.flush();
    } catch (...) {
    }
    throw;
  }
  return seen;
}

}  // namespace

FileAnswer judgeFileAnswer(int64_t from, const HttpHead& head) {
  if (from > 0 && head.status == 416) return FileAnswer::startOver;
  if (!isSuccess(head.status)) return FileAnswer::failed;
  if (from > 0 && head.status == 206) return head.offset == from ? FileAnswer::append : FileAnswer::startOver;
  if (from == 0 && head.offset != 0) return FileAnswer::unusableRange;
  return FileAnswer::whole;
}

PatchAnswer judgePatchAnswer(int64_t have, const HttpHead& head) {
  if (have > 0 && head.status == 416) return PatchAnswer::startOver;
  if (!isSuccess(head.status)) return PatchAnswer::noPatch;
  if (have > 0 && head.status == 206) return head.offset == have ? PatchAnswer::append : PatchAnswer::startOver;
  if (head.offset != 0) return PatchAnswer::noPatch;
  return PatchAnswer::whole;
}

const std::vector<std::string>& StoreFetch::headersOf(const UpdateChannel& at) const {
  static const std::vector<std::string> none;
  auto own = headers_.find(at.source);
  return own == headers_.end() ? none : own->second;
}

void StoreFetch::fetchPlanned(const UpdatePaths& layout, const UpdateManifest& manifest, StagingPlan& plan,
                              const Progress& progress, const Cancellation* cancel) const {
  const fs::path staged = layout.staged(manifest.version);
  const fs::path partial = layout.partialFolder(manifest.version);
  ByteCounter counter(plan.total);
  if (progress) progress(0, plan.total);
  Progressed progressed = [](int64_t, int64_t) {};
  if (progress) {
    progressed = [&](int64_t written, int64_t again) { counter.add(written, again, progress); };
  }

  // Packs go first, each a large body, in the same window as the files they do not hold; the
  // members of a pack that fails are fetched one by one after it.
  std::vector<char> packable(manifest.files.size(), 0);
  for (size_t index : plan.downloads) packable[index] = plan.have[index] == 0 && !plan.sources[index];
  const StagingPacks packs(manifest, plan.downloads, packable);
  base::Mutex leftLock;
  std::vector<size_t> left;
  // From the first source only: a pack that does not come costs its members' own downloads,
  // which try every source.
  auto fetchPack = [&](const Cancellation* group) {
    return [this, group](const std::string& sha256, const StagingPacks::Receive& receive) {
      HttpGetOptions options;
      options.credentials = headersOf(channel_);
      options.largeFile = true;
      session_.get(
          channel_.fileURL(sha256), options,
          [&](const HttpHead& head) {
            if (!isSuccess(head.status) || head.offset != 0) {
              throw UpdateError(UpdateErrorCode::downloadFailed, "pack: HTTP " + std::to_string(head.status));
            }
          },
          receive, group);
    };
  };
  for (int round = 0; round < 2; ++round) {
    const size_t first = round == 0 ? packs.size() : 0;
    runDownloadWindow(
        first + plan.downloads.size(), DownloadWindow{UpdateClient::smallFileWindow, UpdateClient::downloadWindow},
        [&](size_t next) {
          if (next < first) return true;
          const size_t index = plan.downloads[next - first];
          return manifest.files[index].size >= UpdateClient::largeBody || plan.sources[index].has_value();
        },
        [&](size_t next, const Cancellation* group) {
          if (next < first) {
            StagingPacks::Outcome outcome = packs.stage(next, fetchPack(group), partial, staged, progressed);
            for (size_t index : outcome.staged) plan.hashed[index] = 1;
            base::MutexLock hold(leftLock);
            left.insert(left.end(), outcome.left.begin(), outcome.left.end());
            return;
          }
          const size_t index = plan.downloads[next - first];
          download(manifest.files[index], partial / std::to_string(index), plan.have[index], staged, plan.sources[index],
                   progressed, group);
          plan.hashed[index] = 1;  // its size and SHA-256 were checked on the bytes as they were written
        },
        cancel);
    if (left.empty()) break;
    std::sort(left.begin(), left.end());
    plan.downloads = std::move(left);
    left.clear();
  }
}

void StoreFetch::download(const UpdateFile& file, const fs::path& temporary, int64_t have, const fs::path& into,
                          const std::optional<PatchSource>& source, const Progressed& progressed,
                          const Cancellation* cancel) const {
  const std::vector<std::string> sources = channel_.sources();
  for (size_t i = 0;; ++i) {
    const bool last = i + 1 == sources.size();
    try {
      downloadFrom(channel_.from(sources[i]), file, temporary, have, into, source, progressed, cancel);
      return;
    } catch (const TransportError& error) {
      if (error.cancelled() || last) throw;
    } catch (const UpdateError& error) {
      if (last || !(error.is(UpdateErrorCode::downloadFailed) || error.is(UpdateErrorCode::sizeMismatch) ||
                    error.is(UpdateErrorCode::hashMismatch)))
        throw;
    }
    // The next source goes on after what arrived; its bytes are judged by the whole file's hash,
    // and a mismatch there fetches the file once more from its start.
    have = std::clamp<int64_t>(regularSize(temporary), 0, file.size);
  }
}

void StoreFetch::downloadFrom(const UpdateChannel& at, const UpdateFile& file, const fs::path& temporary, int64_t have,
                              const fs::path& into, const std::optional<PatchSource>& source,
                              const Progressed& progressed, const Cancellation* cancel) const {
  const fs::path destination = into / file.path;
  platform::disk::create_directories(destination.parent_path());

  // A whole file an earlier run began is continued rather than patched. A patch's result has a
  // name of its own, so that a run killed mid-patch leaves nothing a resume would take for a
  // download (the next run clears it, and decodes again the patch bytes it kept).
  if (have == 0 && source) {
    const fs::path patched = temporary.string() + ".patched";
    if (patch(at, file, *source, temporary, patched, progressed, cancel)) {
      platform::disk::remove(destination);
      platform::disk::rename(patched, destination);
      return;
    }
  }

  // Bytes an earlier run fetched are trusted only as far as the whole file's hash: when it differs
  // the file is fetched once more from the start, and a second mismatch is the server's fault.
  for (;;) {
    const Attempt attempt = fetch(at, file, temporary, have, progressed, cancel);
    if (!attempt.mismatch) break;
    std::error_code ignored;
    platform::disk::remove(temporary, ignored);
    if (!attempt.continued) throw *attempt.mismatch;
    progressed(0, have + attempt.fetched);  // the whole file again, less what this attempt still expected
    have = 0;
  }
  platform::disk::remove(destination);
  platform::disk::rename(temporary, destination);
}

bool StoreFetch::patch(const UpdateChannel& at, const UpdateFile& file, const PatchSource& source, const fs::path& temporary,
                       const fs::path& output, const Progressed& progressed, const Cancellation* cancel) const {
  std::optional<PatchReference> reference = PatchReference::open(source.live, temporary.parent_path());
  if (!reference) return false;
  const std::string from = source.sha256.empty() ? reference->sha256() : source.sha256;
  // Named for the old content too: kept bytes are continued only from the same live copy.
  const fs::path kept = temporary.string() + std::string(patchInfix) + from;
  std::optional<PatchBuild> build;
  int64_t received = 0;  // patch bytes on the wire in the last attempt, counted as written for progress
  auto dropAll = [&] {
    build.reset();
    platform::removeQuietly(output);
    platform::removeQuietly(kept);
  };

  try {
    platform::disk::remove(output);
    build.emplace(*reference, output, file.size, kept);
    if (!decodePatch(session_, at.fileURL(patchName(file.sha256, from)), headersOf(at), file, *build, progressed, cancel,
                     received)) {
      dropAll();
      return false;
    }
  } catch (const UpdateError& error) {
    // A patch that cannot give the signed bytes costs one whole download, never a loop: the
    // caller fetches the file, whose own checks are final.
    if (!patchMayBeRetried(error)) {
      build.reset();
      platform::removeQuietly(output);
      throw;
    }
    dropAll();
    progressed(0, received);
    return false;
  } catch (...) {
    // What arrived is kept for the next run to go on from; the result is decoded again from it.
    build.reset();
    platform::removeQuietly(output);
    throw;
  }
  build.reset();  // unmapped: the result is the file's
  platform::removeQuietly(kept);
  // The file's share of the total was its size; what it cost was the patch.
  progressed(0, received - file.size);
  return true;
}

StoreFetch::Attempt StoreFetch::fetch(const UpdateChannel& at, const UpdateFile& file, const fs::path& temporary,
                                      int64_t from, const Progressed& progressed, const Cancellation* cancel) const {
  for (;;) {
    Attempt attempt{from > 0, 0, std::nullopt};
    WholeFile out(temporary, progressed, attempt.fetched);
    if (from > 0 && !out.hashKept(from)) {  // shrunk under us: start over
      attempt.mismatch.emplace(UpdateErrorCode::hashMismatch, file.path);
      return attempt;
    }
    if (from < file.size || file.size == 0) {
      const FileRequest seen = requestFile(session_, at.fileURL(file.sha256), headersOf(at), file, from, out, progressed, cancel);
      switch (seen.answer) {
        case FileAnswer::startOver:
          progressed(0, from);
          from = 0;
          continue;
        case FileAnswer::failed:
          throw UpdateError(UpdateErrorCode::downloadFailed, file.path + ": HTTP " + std::to_string(seen.status));
        case FileAnswer::unusableRange:
          throw UpdateError(UpdateErrorCode::downloadFailed, file.path + ": HTTP 206 without a usable Content-Range");
        case FileAnswer::whole:
          attempt.continued = false;
          break;
        case FileAnswer::append:
          break;
      }
      if (seen.tooLong) {
        attempt.mismatch.emplace(UpdateErrorCode::sizeMismatch, file.path);
        return attempt;
      }
    }
    if (!out.matches(file)) attempt.mismatch.emplace(UpdateErrorCode::hashMismatch, file.path);
    return attempt;
  }
}

}  // namespace quorvelle
