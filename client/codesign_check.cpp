/*
 * Verifies a bundle by running the codesign tool with a code requirement built from the build's
 * team and bundle identifier. verify sends the tool's standard output and error into one pipe and
 * reads that pipe to its end before waiting on the child. The check passes only when the tool
 * exits cleanly. Any other outcome, or a tool that cannot start, becomes a code_signature error
 * whose detail is the tool's trimmed output, repaired to valid UTF-8.
 */
#include "client/codesign_check.h"
#include "quorvelle/platform/build_config.h"
#include "platform/environment.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "base/text.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

CodesignCheck::CodesignCheck(fs::path tool) : tool_(std::move(tool)) {}

const std::string& CodesignCheck::team() {
  static const std::string value = build::teamId;
  return value;
}

const std::string& CodesignCheck::requirement() {
  // Built once on first use and shared by every later check; with a 10-character team the text is
  // 221 characters long.
  static const std::string value = std::string("anchor apple generic") + " and identifier \"" + identifier +
                                   "\"" + " and certificate 1[field.1.2.840.113635.100.6.2.6] exists" +
                                   " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists" +
                                   " and certificate leaf[subject.OU] = \"" + team() + "\"";
  return value;
}

void CodesignCheck::verify(const fs::path& bundle) const {
  platform::Pipe pipe = platform::Pipe::create();
  platform::SpawnOptions options;
  options.executable = tool_;
  options.arguments = {"--verify", "--deep", "--strict", "-R", "=" + requirement(), bundle.string()};
  options.environment = platform::environmentEntries();
  // Both streams go to the same pipe, so a refusal's detail holds whatever the tool wrote to
  // either stream, in the order it was written.
  options.output = platform::ChildStream::to(pipe.writeEnd.get());
  options.error = platform::ChildStream::to(pipe.writeEnd.get());
  pid_t pid = 0;
  try {
    pid = platform::spawnProcess(options);
  } catch (const std::exception& error) {
    throw UpdateError(UpdateErrorCode::codeSignature, "codesign did not start: " + base::describe(error));
  }
  platform::ChildProcess child(pid);
  // Our copy of the write end must go, or the read below would never see the end of the output.
  pipe.writeEnd.reset();

  std::string output;
  try {
    // Reading to the end before the wait below means a tool that fills the pipe's buffer is never
    // left blocked on a write.
    output = platform::readAll(pipe.readEnd.get(), tool_);
  } catch (const std::exception&) {
    // What the tool said is only the detail of a refusal; its exit status decides.
  }
  int status = child.wait();
  if (platform::exitedCleanly(status)) return;
  // A non-zero exit and a death by signal both end here, and the detail is empty when the tool
  // printed nothing.
  throw UpdateError(UpdateErrorCode::codeSignature, base::trimWhitespace(base::repairUtf8(output)));
}

}  // namespace quorvelle
