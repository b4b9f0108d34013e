// The end-to-end check of a published release folder, shared by the verify command and the release
// tool's sign step: latest.json opened against the keys, every listed file present in the store
// with its SHA-256, and a one-line JSON summary on standard output.
#pragma once

#include <filesystem>
#include <string>

#include "release/update_keys.h"
#include "release/update_manifest.h"

namespace quorvelle::cli {

// Throws "manifest_too_large" when `envelope` is larger than any client reads, so that neither the
// sign step nor verify passes a release that no client could open.
void checkEnvelopeSize(const std::string& envelope);

// 0 after printing the summary; 1 after printing "missing or wrong: " and the first bad file's
// path. Throws the read, size, envelope and manifest errors. Reads only; may block.
int checkReleaseFolder(const std::filesystem::path& root, const UpdateKeys& keys);

// {"product":…,"version":…,"mandatory":…,"minVersion":…,"files":…} as compact, valid JSON.
std::string releaseSummary(const UpdateManifest& manifest);

}  // namespace quorvelle::cli
