/*
 * Maps each install time to the word it is written as and back; parsing tries all four values, so
 * any other word gives nothing.
 */
#include "quorvelle/location/install_choice.h"

namespace quorvelle {

const char* installTimeName(UpdateInstallTime when) {
  switch (when) {
    case UpdateInstallTime::now: return "now";
    case UpdateInstallTime::onQuit: return "quit";
    case UpdateInstallTime::nextStart: return "next_start";
    case UpdateInstallTime::declined: return "declined";
  }
  // A value outside the four named ones falls back to "declined".
  return "declined";
}

std::optional<UpdateInstallTime> parseInstallTime(const std::string& word) {
  for (UpdateInstallTime when : {UpdateInstallTime::now, UpdateInstallTime::onQuit, UpdateInstallTime::nextStart,
                                 UpdateInstallTime::declined}) {
    if (word == installTimeName(when)) return when;
  }
  return std::nullopt;
}

}  // namespace quorvelle
