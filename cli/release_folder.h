// The end-to-end check of a published release folder, shared by the verify command and the release
// tool's sign step: latest.json opened against the keys, every listed file present in the store
// with its size and SHA-256 and every precompressed copy decoding to it, and a one-line JSON
// summary on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "release/update_keys.h"
#include "release/update_manifest.h"

namespace quorvelle::cli {

// Throws "manifest_too_large" when an envelope of `bytes` is larger than any client reads, so that
// neither the sign step nor verify passes a release that no client could open.
void checkEnvelopeSize(int64_t bytes);

// The bytes of a latest.json, checked with checkEnvelopeSize from its size before any is read.
// Throws that error and the platform's file errors. May block.
std::string readEnvelopeFile(const std::filesystem::path& file);

// 0 when `store` holds every file of `release` (size and SHA-256) and every files/<sha256>.br or
// .gz present decodes to its file; 1 after printing "missing or wrong: " and the first bad file's
// path. Throws "hash_mismatch" with the copy's store name for a bad copy, and the read errors.
// Reads only; may block.
int checkStore(const std::filesystem::path& store, const UpdateManifest& release);

// checkStore on the release that latest.json holds, then the summary. Returns as checkStore;
// throws the read, size, envelope and manifest errors.
int checkReleaseFolder(const std::filesystem::path& root, const UpdateKeys& keys);

// {"product":…,"version":…,"mandatory":…,"minVersion":…,"files":…} as compact, valid JSON.
std::string releaseSummary(const UpdateManifest& manifest);

}  // namespace quorvelle::cli
