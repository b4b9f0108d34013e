// Peak memory of UpdateEnvelope::open on hostile bodies of the largest size a client reads
// (4,194,304 bytes), against a valid signed envelope of about that size as the reference. Each
// case runs in a child of its own, so its peak (ru_maxrss) is not hidden by an earlier case's.
// Everything is built before the children start; a child that does nothing gives the floor they
// all share, and the figures above the floor are what opening cost.
//
// Usage: envelope_memory_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_signer.h"

using quorvelle::UpdateEnvelope;
using quorvelle::UpdateManifest;

namespace {

constexpr size_t bodyLimit = 4194304;

// The child's peak resident size in KiB; exits when the child could not run.
long peakKiB(const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a case failed (status %d)\n", status);
    std::exit(1);
  }
  return usage.ru_maxrss;
}

// Opens `body`; the outcome is printed by the child, since only it knows it.
std::function<void()> opening(const std::string& body, const quorvelle::UpdateKeys& keys) {
  return [&body, &keys] {
    std::string outcome;
    try {
      outcome = "opened, " + std::to_string(UpdateEnvelope::open(body, keys).files.size()) + " files";
    } catch (const quorvelle::UpdateError& error) {
      outcome = error.code() + (error.detail() ? ": " + error.detail()->substr(0, 60) : "");
    }
    std::printf("  outcome: %s\n", outcome.c_str());
  };
}

// A signed envelope of the largest size under the limit that this file layout reaches.
std::string validEnvelope(const quorvelle::UpdateSigner& signer) {
  UpdateManifest manifest("kivran-mac", "2.4.1", "Contents/MacOS/Kivran");
  manifest.files.push_back({"Contents/MacOS/Kivran", 3, std::string(64, 'a'), true});
  auto withFiles = [&](size_t count) {
    UpdateManifest sized = manifest;
    for (size_t i = 0; i < count; ++i) {
      char path[64];
      std::snprintf(path, sizeof path, "Contents/Resources/file-%06zu.dat", i);
      sized.files.push_back({path, static_cast<int64_t>(i), std::string(64, 'b'), false});
    }
    return UpdateEnvelope::create(sized, signer);
  };
  // Envelope size grows linearly with the file count: one probe gives the slope.
  size_t perFile = (withFiles(1000).size() - withFiles(0).size()) / 1000 + 1;
  size_t count = (bodyLimit - withFiles(0).size()) / perFile;
  std::string envelope = withFiles(count);
  while (envelope.size() > bodyLimit) envelope = withFiles(count -= 100);
  return envelope;
}

}  // namespace

int main() {
  auto signer = quorvelle::UpdateSigner::generate();
  auto keys = signer->asKeys();

  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"valid signed envelope (reference)", validEnvelope(*signer)});
  cases.push_back({"all \"[\"", std::string(bodyLimit, '[')});
  {
    // As wide as the limit allows, in a member nobody reads.
    std::string wide = "{\"extra\": [0";
    while (wide.size() + 3 + 2 <= bodyLimit) wide += ",[]";
    cases.push_back({"wide array of arrays in an extra member", wide + "]}"});
  }
  {
    std::string text = "{\"manifest\": \"" + std::string(bodyLimit - 16, 'A') + "\"}";
    cases.push_back({"one large unsigned manifest string", text});
  }

  long floor = peakKiB([] {});
  std::printf("floor (a child that does nothing): %ld KiB\n", floor);
  std::vector<long> above;
  for (const Case& c : cases) {
    std::printf("%s, %zu bytes\n", c.name, c.body.size());
    long peak = peakKiB(opening(c.body, *keys));
    above.push_back(peak - floor);
    std::printf("  peak %ld KiB, %ld KiB above the floor\n", peak, peak - floor);
  }
  std::printf("ratio, all \"[\" / reference: peak %.3f, above the floor %.3f\n",
              static_cast<double>(above[1] + floor) / static_cast<double>(above[0] + floor),
              static_cast<double>(above[1]) / static_cast<double>(above[0] > 0 ? above[0] : 1));
  return 0;
}
