#include "cli/release_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "cli/release_folder.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_manifest.h"
#include "release/update_signer.h"
#include "release/update_version.h"

namespace quorvelle::cli {

namespace fs = std::filesystem;

namespace {

// Creates `path` with mode 600 and writes `bytes`; an existing file is never replaced, so a key
// cannot be lost by running keygen twice.
void writeNewPrivateFile(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) platform::throwErrno(errno, "cannot create", path);
  auto fail = [&](const char* what) {
    int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    platform::throwErrno(err, what, path);
  };
  // The umask can only take bits away; this makes the mode exactly 600 either way.
  if (::fchmod(fd.get(), 0600) != 0) fail("cannot set permissions");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(path.c_str());
    platform::throwErrno(err, "cannot close", path);
  }
}

// Whether `flag` stands as a word of its own, not as the value of one of the `valued` flags.
bool hasFlag(const Arguments& args, std::string_view flag, std::initializer_list<std::string_view> valued) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == flag) return true;
    if (std::find(valued.begin(), valued.end(), args[i]) != valued.end()) ++i;
  }
  return false;
}

struct PublishedRelease {
  std::string text;  // as the manifest writes it
  UpdateVersion version;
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
  auto envelope = nlohmann::json::parse(bytes, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("manifest") || !envelope["manifest"].is_string()) return std::nullopt;
  auto manifestBytes = platform::base64Decode(envelope["manifest"].get<std::string>());
  if (!manifestBytes) return std::nullopt;
  std::string text;
  try {
    text = UpdateManifest::decode(*manifestBytes).version;
  } catch (const UpdateError&) {
    return std::nullopt;
  }
  auto version = UpdateVersion::parse(text);
  if (!version) return std::nullopt;
  return PublishedRelease{text, *version};
}

}  // namespace

int keygen(const Arguments& args) {
  fs::path out = standardised(need(args, "--out"));
  auto signer = UpdateSigner::generate();
  writeNewPrivateFile(out, signer->privatePEM());
  std::cout << signer->publicEntryJSON() << "\n" << std::flush;
  return 0;
}

int sign(const Arguments& args) {
  std::string keyFile = need(args, "--key");
  fs::path root = standardised(need(args, "--root"));
  std::string version = need(args, "--version");
  bool allowOlder = hasFlag(args, "--allow-older", {"--key", "--root", "--version"});

  auto signer = UpdateSigner::fromPEM(platform::readFile(keyFile));
  fs::path productFolder = root / UpdateChannel::macProduct;
  UpdateManifest release = UpdateManifest::parse(platform::readFile(productFolder / ("manifest-" + version + ".json")));
  // The file name carries the version only by convention; what gets signed must be that version.
  if (release.version != version) throw UpdateError("manifest_version", version);
  // Each signing is dated anew: clients accept nothing issued before what they already accepted,
  // and may hold a maximum age, so re-signing is how a release is refreshed or pulled back.
  release.issued = platform::nowMillis();

  const std::string envelope = UpdateEnvelope::create(release, *signer);
  // Everything below comes before anything is published.
  checkEnvelopeSize(static_cast<int64_t>(envelope.size()));
  fs::path latest = productFolder / "latest.json";
  if (!allowOlder) {
    auto published = publishedRelease(latest);
    auto signing = UpdateVersion::parse(release.version);
    if (published && signing && *signing < published->version) {
      throw UpdateError("version_older", release.version + " is older than the published " + published->text);
    }
  }
  if (checkStore(productFolder / "files", release) != 0) return 1;

  platform::writeFileAtomically(latest, envelope);
  // Read back as a client will read it, with the signer's own key.
  UpdateManifest offered = UpdateEnvelope::open(readEnvelopeFile(latest), *signer->asKeys());
  std::cout << releaseSummary(offered) << "\n" << std::flush;
  return 0;
}

int channel(const Arguments& args) {
  fs::path app = standardised(need(args, "--app"));
  std::string product = need(args, "--product");
  std::string source = argument(args, "--source").value_or(UpdateChannel::defaultSource());
  UpdateChannel::write(app, product, source);
  std::cout << UpdateChannel::channelFile(app).string() << "\n" << std::flush;
  return 0;
}

int runRelease(const Arguments& args) {
  return dispatch(args,
                  "usage: keygen --out KEY.pem | sign --key KEY.pem --root ROOT --version V [--allow-older] | "
                  "channel --app APP --product P [--source URL]",
                  {{"keygen", keygen}, {"sign", sign}, {"channel", channel}});
}

}  // namespace quorvelle::cli
