#include "tests/testing/script_bundle.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "install/update_self_check.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/time_scale.h"

namespace quorvelle::testing {

namespace fs = std::filesystem;

namespace {

// Wraps text in single quotes for /bin/sh and turns each quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The ready signal as the app writes it: beside, flushed, renamed into place, the folder flushed,
// so that it outlives a power cut as the app's does.
#define READY_AS_THE_APP_WRITES_IT \
  "printf '%s' \"$$\" > \"$r.tmp\" && sync \"$r.tmp\" && mv \"$r.tmp\" \"$r\" && sync \"${r%/*}\""

const char* behaviour(ScriptMode mode) {
  switch (mode) {
    case ScriptMode::signalsReady:
      // Writes the signal only when the variable is non-empty, its folder exists and its last
      // component starts with "ready-"; otherwise it just stays up.
      return "r=\"$QUORVELLE_UPDATE_READY\"\n"
             "if [ -n \"$r\" ] && [ -d \"${r%/*}\" ]; then\n"
             "  case \"${r##*/}\" in ready-*) " READY_AS_THE_APP_WRITES_IT " ;; esac\n"
             "fi\n"
             "exec sleep 60\n";
    case ScriptMode::exitsAtOnce:
      return "exit 0\n";
    case ScriptMode::runsForever:
      return "exec sleep 60\n";
    case ScriptMode::healthChecks:
      return "r=\"$QUORVELLE_UPDATE_READY\"\n"
             "if [ -n \"$r\" ] && [ -d \"${r%/*}\" ]; then\n"
             "  case \"${r##*/}\" in ready-*) " READY_AS_THE_APP_WRITES_IT " ;; esac\n"
             "fi\n"
             "if [ -n \"$QUORVELLE_UPDATE_HEALTH_CHECK\" ]; then exit 0; fi\n"
             "exec sleep 60\n";
    case ScriptMode::ignoresTerm:
      // Stays up about a minute in the shell itself, with TERM ignored by the trap set at the top
      // of the script.
      return "i=0\n"
             "while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done\n";
  }
  // Reached only for a value outside the enumeration; the script then ends after recording its
  // start.
  return "";
}

}  // namespace

fs::path makeScriptBundle(const fs::path& folder, ScriptMode mode, const std::string& version, const fs::path& marker,
                          const std::string& bundleName) {
  fs::path app = folder / bundleName;
  writeFile(app / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleExecutable</key>\n  <string>Quorvelle</string>\n"
            "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
            "</dict>\n</plist>\n");
  // The trap is set before the start is recorded, so a test that signals as soon as it sees the
  // start never beats it.
  std::string script = std::string("#!/bin/sh\n") + (mode == ScriptMode::ignoresTerm ? "trap '' TERM\n" : "") +
                       "printf '%s|%s|%s|%s\\n' " + shellQuoted(version) +
                       " \"$$\" \"${QUORVELLE_UPDATE_READY-(unset)}${QUORVELLE_UPDATE_HEALTH_CHECK:+#health}\" \"$*\" >> " + shellQuoted(marker.string()) + "\n" +
                       behaviour(mode);
  // In the start line, ${QUORVELLE_UPDATE_READY-(unset)} gives (unset) only when the variable is
  // unset and an empty field when it is set but empty; #health is appended only when the health
  // variable is non-empty. Mode 0755 lets the script be executed directly.
  writeFile(app / "Contents" / "MacOS" / "Quorvelle", script, fs::perms(0755));
  return app;
}

fs::path makeHelperOnlyBundle(const fs::path& folder) {
  const fs::path bundle = folder / "Quorvelle.app";
  writeFile(bundle / UpdateSelfCheck::helperPath, "#!/bin/sh\n", fs::perms(0755));
  return bundle;
}

std::vector<ScriptStart> scriptStarts(const fs::path& marker) {
  std::vector<ScriptStart> starts;
  std::ifstream in(marker);
  std::string line;
  while (std::getline(in, line)) {
    ScriptStart start;
    // Positions of the first three bars; the arguments take the rest of the line, bars included.
    size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
    // A line with fewer than three bars, such as one written only in part, is skipped; a
    // non-numeric PID field still makes stol throw.
    if (c == std::string::npos) continue;
    start.version = line.substr(0, a);
    start.pid = static_cast<pid_t>(std::stol(line.substr(a + 1, b - a - 1)));
    start.ready = line.substr(b + 1, c - b - 1);
    const std::string health = "#health";
    // Example: "2.0|4242|/w/ready-1#health|--x" gives version 2.0, PID 4242, ready /w/ready-1,
    // healthCheck true and args --x.
    if (start.ready.size() >= health.size() && start.ready.ends_with(health)) {
      start.healthCheck = true;
      start.ready.resize(start.ready.size() - health.size());
    }
    start.args = line.substr(c + 1);
    starts.push_back(start);
  }
  return starts;
}

std::vector<ScriptStart> waitForStarts(const fs::path& marker, size_t count, double seconds) {
  // Re-reads the whole marker every 20 ms; once the deadline passes it returns what it has, which
  // may be fewer than count.
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  for (;;) {
    std::vector<ScriptStart> starts = scriptStarts(marker);
    if (starts.size() >= count || std::chrono::steady_clock::now() >= deadline) return starts;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// PIDs 0 and 1 are skipped: kill with 0 would signal the test's own process group, and 1 is init.
void killStarted(const fs::path& marker) {
  for (const ScriptStart& start : scriptStarts(marker))
    // Only a session leader: the runner starts every app in a session of its own, and an id that
    // was reused by an unrelated process is very unlikely to lead one.
    if (start.pid > 1 && ::getsid(start.pid) == start.pid) ::kill(start.pid, SIGKILL);
}

}  // namespace quorvelle::testing
