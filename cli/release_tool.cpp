#include "cli/release_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>

#include "cli/release_folder.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "release/update_envelope.h"
#include "release/update_error.h"
#include "release/update_manifest.h"
#include "release/update_signer.h"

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

  auto signer = UpdateSigner::fromPEM(platform::readFile(keyFile));
  fs::path productFolder = root / UpdateChannel::macProduct;
  UpdateManifest release = UpdateManifest::parse(platform::readFile(productFolder / ("manifest-" + version + ".json")));
  // The file name carries the version only by convention; what gets signed must be that version.
  if (release.version != version) throw UpdateError("manifest_version", version);

  const std::string envelope = UpdateEnvelope::create(release, *signer);
  checkEnvelopeSize(envelope);  // before anything is published
  platform::writeFileAtomically(productFolder / "latest.json", envelope);
  return checkReleaseFolder(root, *signer->asKeys());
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
                  "usage: keygen --out KEY.pem | sign --key KEY.pem --root ROOT --version V | "
                  "channel --app APP --product P [--source URL]",
                  {{"keygen", keygen}, {"sign", sign}, {"channel", channel}});
}

}  // namespace quorvelle::cli
