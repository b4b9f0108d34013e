// Notely: the smallest app that updates itself with QuorvelleUpdater.
//
//   Notely [--update] [--log FILE]
//
// Without --update it runs until killed and checks for updates on the service's timer. With
// --update it checks once, downloads an offered release, hands over to the helper and quits; the
// helper starts the new version, which says that it is up. Lines go to FILE (or stderr). Started
// by a helper in health-check mode (an install after the app quit), it signals and exits, showing
// nothing.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/install/update_health_check.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/release/update_version.h"
#include "quorvelle/service/main_thread.h"
#include "quorvelle/service/update_service.h"

namespace fs = std::filesystem;
using namespace quorvelle;

namespace {

// X.app/Contents/MacOS/Notely → X.app. (On macOS: the main bundle's URL.)
std::optional<fs::path> ownBundle() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.parent_path().filename() != "MacOS") return std::nullopt;
  return exe.parent_path().parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  bool update = false;
  std::optional<std::string> logFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--update") {
      update = true;
    } else if (arg == "--log" && i + 1 < argc) {
      logFile = argv[++i];
    } else {
      std::cerr << "usage: Notely [--update] [--log FILE]\n";
      return 2;
    }
  }
  auto log = [logFile](const std::string& line) {
    std::string text = "[" + std::to_string(::getpid()) + "] " + line + "\n";
    if (logFile) {
      std::ofstream(*logFile, std::ios::app) << text;
    } else {
      std::cerr << text;
    }
  };

  const UpdateVersion version = *UpdateVersion::parse(NOTELY_VERSION);
  std::optional<fs::path> bundle = ownBundle();
  if (!bundle) {
    log("not started from Notely.app/Contents/MacOS/Notely");
    return 1;
  }
  log("Notely " + version.shown() + " from " + bundle->string());

  // Nobody is looking: start-up goes as far as it can without a window (here: the update service,
  // without checks or outcomes), then the helper hears that this version works.
  if (UpdateReady::healthCheck()) {
    auto checked = UpdateService::forApp(*bundle, version, std::make_shared<AsioMainThread>());
    bool written = UpdateReady::signal();
    log(std::string("Notely ") + version.shown() + " health check: " + (checked ? "updates on; " : "updates off; ") +
        (written ? "signalled that it is up" : "the ready signal was refused"));
    return written ? 0 : 1;
  }

  // The app is up once its window would be shown; here, at once.
  if (UpdateReady::startedByUpdate()) {
    log(std::string("Notely ") + version.shown() + " started by an update; " +
        (UpdateReady::signal() ? "signalled that it is up" : "the ready signal was refused"));
  }

  auto mainThread = std::make_shared<AsioMainThread>();
  auto service = UpdateService::forApp(*bundle, version, mainThread);
  if (!service) {
    log("updates are off");
    return update ? 1 : 0;
  }
  service->setOtherCopies(service->copiesOfThisApp());
  // The helper starts the new version with these arguments: not the one-shot --update.
  std::vector<std::string> passOn{argv[0]};
  if (logFile) passOn.insert(passOn.end(), {"--log", *logFile});
  service->setStartHelper([paths = service->client().paths(), passOn](const std::string& next) {
    UpdateService::runHelper(paths, next, passOn);
  });
  if (const auto& last = service->lastResult()) {
    log("last update: " + last->result + " " + last->version);
    service->markLastResultShown();
  }

  int status = 0;
  auto finish = [&](int code) {
    status = code;
    mainThread->stop();
  };
  service->onDownloadEnded([&](const UpdateDownloadEnd& end) {
    if (end.outcome == UpdateDownloadEnd::Outcome::started) {
      log("the helper installs " + end.version + "; closing");
      return finish(0);
    }
    log("update failed: " + end.description);
    finish(1);
  });
  service->onCheckEnded([&](const UpdateCheckEnd& end) {
    if (!update) return;
    switch (end.outcome) {
      case UpdateCheckEnd::Outcome::offer:
        log("downloading " + end.version);
        service->downloadAndRestart([] {});  // onDownloadEnded closes the app
        break;
      case UpdateCheckEnd::Outcome::none:
        log("no update");
        finish(0);
        break;
      case UpdateCheckEnd::Outcome::error:
        log("update check failed: " + end.description);
        finish(1);
        break;
    }
  });

  if (update) {
    mainThread->post([&] { service->checkNow(); });
  } else {
    service->start();
  }
  mainThread->run();
  return status;
}
