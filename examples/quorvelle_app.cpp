// Quorvelle, the sample app: the desktop app's stand-in on this platform and a real user of the
// update module. It finds its own bundle, reads its version from Info.plist, makes its update
// service, shows the last install outcome once (also one the helper records while this version
// runs) and signals readiness when the helper started it. It follows the service's events, and
// refuses to hand over while another copy of it runs.
//
//   Quorvelle                 runs with timed checks until SIGINT or SIGTERM (a normal quit)
//   Quorvelle --check         one check; prints the offer or "no update"
//   Quorvelle --update        check, then download, hand over to the helper and quit
//   Quorvelle --skip          check, then skip the offered version for good
//   --install-on-quit         runs as without a mode; checks at once and answers an offer "install
//                             when I quit": downloads it quietly, and a normal quit installs it
//   --install-at-next-start   the same, answering "install at the next start"
//   --decline                 the same, answering "not now"
//   --auto                    runs with automatic downloads and install on quit by default;
//                             checks at once (alone, or with one of the answers above)
//
// At every start, before anything else, an update the user chose to install at this start is
// handed to the helper, and the app exits. Started in health-check mode (by a helper installing
// after a quit), it makes its service, signals that it is up and exits, showing nothing.
//   --ca FILE                 trust the CA certificates in FILE for HTTPS (private test CAs only)
//   --log FILE                also append the log lines to FILE (a started update has no terminal)
//   --channel NAME            the release channel ("stable" by default; "beta" reads kivran-mac-beta)
//   --header NAME:VALUE       send this request header to the channel's source, with latest.json
//                             and with store files, as a private feed's app does (repeatable);
//                             its value is never printed
// QUORVELLE_APP_FEED_HEADERS, header lines one a line, stands for --header when none is given: the
// app sets it for the helper and the version it starts, so a value never sits on a command line
// that other accounts can read.
//
// Built twice from this file: QuorvelleNeverReady (QUORVELLE_NEVER_READY) never signals readiness,
// so that the helper's roll-back can be shown.
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvelle/install/update_health_check.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_channel.h"
#include "platform/bundle_info.h"
#include "base/errors.h"
#include "base/log_text.h"
#include "quorvelle/release/update_version.h"
#include "quorvelle/service/main_thread.h"
#include "quorvelle/service/update_service.h"

namespace fs = std::filesystem;
using namespace quorvelle;

namespace {

#ifdef QUORVELLE_NEVER_READY
constexpr bool neverReady = true;
#else
constexpr bool neverReady = false;
#endif

enum class Mode { run, check, update, skip };
// What a run without a mode answers when its first check finds an offer.
enum class Later { ask, onQuit, nextStart, decline };

struct Options {
  Mode mode = Mode::run;
  Later later = Later::ask;
  bool automatic = false;
  std::optional<fs::path> caFile;
  std::optional<fs::path> logFile;
  // The release channel; an app would keep the user's choice in its own settings and pass it at
  // every start, as this flag does.
  std::string channel = UpdateChannel::stableChannel;
  // Private-feed header lines, "Name: value".
  std::vector<std::string> headers;
};

// "NAME:VALUE" as a header line, or nothing when NAME is no header name or either part would
// break the request (a line break).
std::optional<std::string> headerLine(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  const std::string name = text.substr(0, colon);
  const std::string value = text.substr(colon + 1);
  const std::string tokenMarks = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && tokenMarks.find(c) == std::string::npos) return std::nullopt;
  }
  if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  const size_t first = value.find_first_not_of(" \t");
  return name + ": " + (first == std::string::npos ? std::string() : value.substr(first));
}

// The environment variable that hands the feed headers on to the next version.
constexpr const char* feedHeadersVariable = "QUORVELLE_APP_FEED_HEADERS";

// Called once, before any thread starts: takes the headers from the environment when no --header
// was given, and puts them there for the helper and the version it starts.
bool passHeadersOn(Options& options) {
  if (options.headers.empty()) {
    const char* kept = std::getenv(feedHeadersVariable);
    std::istringstream lines(kept ? kept : "");
    for (std::string text; std::getline(lines, text);) {
      if (text.empty()) continue;
      std::optional<std::string> line = headerLine(text);
      if (!line) return false;
      options.headers.push_back(*line);
    }
    return true;
  }
  std::string joined;
  for (const std::string& line : options.headers) joined += line + "\n";
  return ::setenv(feedHeadersVariable, joined.c_str(), 1) == 0;
}

const char* usage =
    "usage: Quorvelle [--check | --update | --skip | [--install-on-quit | --install-at-next-start | --decline] "
    "[--auto]] [--ca FILE] [--log FILE] [--channel NAME] [--header NAME:VALUE]...";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--check" && options.mode == Mode::run) {
      options.mode = Mode::check;
    } else if (word == "--update" && options.mode == Mode::run) {
      options.mode = Mode::update;
    } else if (word == "--skip" && options.mode == Mode::run) {
      options.mode = Mode::skip;
    } else if (word == "--install-on-quit" && options.later == Later::ask) {
      options.later = Later::onQuit;
    } else if (word == "--install-at-next-start" && options.later == Later::ask) {
      options.later = Later::nextStart;
    } else if (word == "--decline" && options.later == Later::ask) {
      options.later = Later::decline;
    } else if (word == "--auto" && !options.automatic) {
      options.automatic = true;
    } else if ((word == "--ca" || word == "--log") && i + 1 < argc && argv[i + 1][0] != '\0') {
      fs::path value = fs::absolute(argv[++i]);
      (word == "--ca" ? options.caFile : options.logFile) = value;
    } else if (word == "--channel" && i + 1 < argc) {
      options.channel = argv[++i];
    } else if (word == "--header" && i + 1 < argc) {
      std::optional<std::string> line = headerLine(argv[++i]);
      if (!line) return std::nullopt;
      options.headers.push_back(*line);
    } else {
      return std::nullopt;
    }
  }
  if ((options.later != Later::ask || options.automatic) && options.mode != Mode::run) return std::nullopt;
  return options;
}

// One log line: local time with milliseconds, the program and its PID, the text. Goes to standard
// error and, with --log, to the end of the log file as well.
class AppLog {
 public:
  explicit AppLog(std::optional<fs::path> file) : file_(std::move(file)) {}

  void operator()(const std::string& text) const {
    std::string line = stamp() + " Quorvelle[" + std::to_string(::getpid()) + "] " + text + "\n";
    std::cerr << line << std::flush;
    if (file_) {
      std::ofstream out(*file_, std::ios::app | std::ios::binary);
      out << line;
    }
  }

 private:
  static std::string stamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(now.tv_usec / 1000));
    return text;
  }

  std::optional<fs::path> file_;
};

// X.app/Contents/MacOS/Quorvelle → X.app, from the kernel's view of our own executable.
std::optional<fs::path> ownBundle() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  fs::path macos = exe.parent_path();
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
  return macos.parent_path().parent_path();
}

// SIGINT and SIGTERM are taken by one thread with sigwait, which stops the main loop. The mask is
// set before any other thread exists so that every thread inherits it; children get a clean mask
// from the spawner.
void stopOnSignals(std::shared_ptr<AsioMainThread> mainThread, std::shared_ptr<bool> signalled, AppLog log) {
  std::thread([mainThread, signalled, log] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int number = 0;
    if (sigwait(&set, &number) != 0) return;
    mainThread->post([mainThread, signalled, log, number] {
      *signalled = true;
      log(std::string("stopping on ") + (number == SIGINT ? "SIGINT" : "SIGTERM"));
      mainThread->stop();
    });
  }).detach();
}

// A bar on standard error: redrawn in place on a terminal, one line per tenth otherwise.
class ProgressBar {
 public:
  void show(double fraction, int64_t bytes) {
    int percent = static_cast<int>(fraction * 100 + 0.5);
    if (percent == shown_) return;
    bool terminal = ::isatty(STDERR_FILENO) != 0;
    if (!terminal && shown_ >= 0 && percent / 10 == shown_ / 10 && percent != 100) return;
    shown_ = percent;
    constexpr int width = 40;
    int filled = percent * width / 100;
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    bar.append("] ").append(std::to_string(percent)).append("% of ");
    bar.append(std::to_string((bytes + 1023) / 1024)).append(" KB to fetch");
    std::cerr << (terminal ? "\r" : "") << bar << (terminal ? "" : "\n") << std::flush;
    open_ = terminal;
  }
  void end() {
    if (open_) std::cerr << "\n" << std::flush;
    open_ = false;
  }

 private:
  int shown_ = -1;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << usage << "\n";
    return 2;
  }
  AppLog log(options->logFile);
  if (!passHeadersOn(*options)) {
    log(std::string("unusable ") + feedHeadersVariable);
    return 2;
  }

  std::optional<fs::path> bundle = ownBundle();
  if (!bundle) {
    log("not started from an app bundle (X.app/Contents/MacOS/Quorvelle)");
    return 1;
  }
  std::optional<std::string> versionText = platform::bundleInfoString(*bundle, "CFBundleShortVersionString");
  std::optional<UpdateVersion> version = versionText ? UpdateVersion::parse(*versionText) : std::nullopt;
  if (!version) {
    log("no usable CFBundleShortVersionString in " + (*bundle / "Contents/Info.plist").string());
    return 1;
  }
  log("Quorvelle " + version->shown() + " (pid " + std::to_string(::getpid()) + ") from " + bundle->string() +
      (neverReady ? " [never-ready build]" : ""));

  auto mainThread = std::make_shared<AsioMainThread>();
  auto signalled = std::make_shared<bool>(false);
  stopOnSignals(mainThread, signalled, log);

  HttpSettings settings;
  settings.extraCAFile = options->caFile;
  settings.latestHeaders = options->headers;
  settings.fileHeaders = options->headers;
  // Made before the ready signal: a version the helper started then watches for the outcome the
  // helper records once it heard that signal.
  std::shared_ptr<UpdateService> service =
      UpdateService::forApp(*bundle, *version, processEnvironment(), log, mainThread, settings, nullptr, options->channel);
  if (!service) log("no usable update channel in this bundle: updates are off");

  // Installed while nobody was looking: start-up went this far without showing anything; the
  // helper hears that, and this run ends before any window, check or outcome is shown.
  if (UpdateReady::healthCheck()) {
    if (neverReady) {
      log("health check: this build never signals that it is up");
      return 0;
    }
    bool written = UpdateReady::signal();
    log(written ? "health check: signalled that it is up; exiting" : "health check: the ready signal was refused");
    return written ? 0 : 1;
  }

  if (UpdateReady::startedByUpdate()) {
    if (neverReady) {
      log("started by an update; this build never signals that it is up");
    } else {
      bool written = UpdateReady::signal();
      log(written ? "started by an update; signalled that it is up" : "started by an update; the ready signal was refused");
    }
  }

  if (!service) {
    if (options->mode != Mode::run) {
      std::cout << "updates are off: the bundle has no usable update-channel.json\n";
      return 1;
    }
    log("running without updates");
    mainThread->run();
    return 0;
  }

  // The helper restarts us with our arguments; a restarted app runs normally rather than
  // repeating a one-shot --check or --update, or answering again.
  std::vector<std::string> passOn{argv[0]};
  if (options->caFile) passOn.insert(passOn.end(), {"--ca", options->caFile->string()});
  if (options->logFile) passOn.insert(passOn.end(), {"--log", options->logFile->string()});
  if (options->channel != UpdateChannel::stableChannel) passOn.insert(passOn.end(), {"--channel", options->channel});
  // The new version reads the same private feed, from the environment passHeadersOn set.
  service->setStartHelper([paths = service->client().paths(), passOn](const std::string& next) {
    UpdateService::runHelper(paths, next, passOn);
  });
  service->setStartQuietHelper([paths = service->client().paths(), passOn](const std::string& next) {
    UpdateService::runHelper(paths, next, passOn, /*waitForThisProcess=*/true, /*quiet=*/true);
  });
  service->setOtherCopies(service->copiesOfThisApp());

  int status = 0;
  ProgressBar bar;
  auto finish = [mainThread, &status](int code) {
    status = code;
    mainThread->stop();
  };

  // What the app does once nothing is to be installed at this start.
  auto begin = [&] {
    // The outcome of the last install, once: found at the start, or recorded by the helper while
    // this version runs. The listener belongs to the service, so it holds no reference to it.
    auto showLastResult = [log, updates = service.get()] {
      const auto& last = updates->lastResult();
      if (!last) return;
      std::string text = "last update: " + last->result + " " + last->version;
      if (!last->detail.empty()) text += " (" + last->detail + ")";
      log(text);
      updates->markLastResultShown();
    };
    showLastResult();
    service->onChanged(showLastResult);

    if (options->mode == Mode::run) {
      if (options->automatic) {
        UpdateAutomation automation;
        automation.downloadAutomatically = true;
        automation.installOnQuit = true;
        service->setAutomation(automation);
      }
      service->start();
      log("running; first update check in " + std::to_string(UpdateService::firstCheck.count() / 1000) + " s");
      if (options->later == Later::ask && !options->automatic) return;
      // The user's answer to the offer, given once it is known; downloads are quiet.
      service->onDownloadEnded([&](const UpdateDownloadEnd& ended) {
        if (ended.outcome == UpdateDownloadEnd::Outcome::staged) {
          log("update " + ended.version + " downloaded; ready to install");
        } else if (ended.outcome == UpdateDownloadEnd::Outcome::error) {
          log("update failed: " + ended.description);
        }
      });
      auto answered = std::make_shared<bool>(false);
      service->onCheckEnded([&, answered](const UpdateCheckEnd& end) {
        if (*answered || end.outcome != UpdateCheckEnd::Outcome::offer || !service->offer()) return;
        *answered = true;
        switch (options->later) {
          case Later::onQuit: return service->installWhenQuitting();
          case Later::nextStart: return service->installAtNextStart();
          case Later::decline:
            log("not now: " + end.version);
            return service->dismiss();
          case Later::ask: return;
        }
      });
      log("checking for updates");
      service->checkNow();
      return;
    }

    service->onCheckEnded([&](const UpdateCheckEnd& end) {
      const auto& offer = service->offer();
      if (end.outcome == UpdateCheckEnd::Outcome::error) {
        std::cout << base::escapeForLog("update check: " + end.description) << "\n";
        return finish(1);
      }
      if (end.outcome == UpdateCheckEnd::Outcome::none || !offer) {
        std::cout << "no update\n";
        return finish(0);
      }
      const UpdateManifest& release = offer->manifest;
      std::cout << "update " << release.version << (offer->mandatory ? " (mandatory)" : "") << "\n";
      std::string notes = release.notesFor("en");
      if (!notes.empty()) std::cout << "notes: " << notes << "\n";
      std::cout << std::flush;
      if (options->mode == Mode::check) return finish(0);
      if (options->mode == Mode::skip) {
        service->skipVersion();
        std::cout << "skipped " << release.version << "\n";
        return finish(0);
      }

      service->onChanged([&] {
        // The phase change comes before the first report, which says how much is to fetch.
        if (service->phase() == UpdatePhase::downloading && (service->downloadBytes() > 0 || service->progress() > 0)) {
          bar.show(service->progress(), service->downloadBytes());
        }
      });
      service->onDownloadEnded([&](const UpdateDownloadEnd& ended) {
        if (ended.outcome == UpdateDownloadEnd::Outcome::started) return;  // closing follows
        bar.end();
        std::cout << base::escapeForLog("update failed: " + ended.description) << "\n";
        finish(1);
      });
      log("downloading " + release.version);
      service->downloadAndRestart([&] {
        bar.end();
        log("the helper takes over; closing");
        finish(0);
      });
    });
    log("checking for updates");
    service->checkNow();
  };

  // Before anything is shown: an update chosen for this start is installed now.
  mainThread->post([&] {
    service->installAtStart(
        [&] {
          log("the helper installs the update chosen for this start; closing");
          finish(0);
        },
        begin);
  });
  mainThread->run();

  if (options->mode == Mode::run && *signalled) {
    // A normal quit: an update the user chose to install when quitting goes in now. A crash or
    // SIGKILL never gets here, and installs nothing.
    if (service->appQuitting()) log("the helper installs the update as the app quits");
    service->stop();
    return status;
  }
  service->stop();
  if (*signalled && status == 0) status = 1;
  return status;
}
