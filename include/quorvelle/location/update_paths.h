// Every place the update system keeps beside an installed bundle. Pure computation: nothing here
// touches the file system. Text arguments are inserted as they stand.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelle {

class UpdatePaths {
 public:
  // "." and ".." resolved lexically (links left alone), trailing "/" removed; relative paths are
  // taken from the current directory.
  explicit UpdatePaths(const std::filesystem::path& app);

  const std::filesystem::path& live() const { return live_; }
  std::filesystem::path parent() const;
  std::string bundleName() const;
  std::string name() const;
  std::filesystem::path workFolder() const;

  std::filesystem::path stateFile() const;
  std::filesystem::path pendingFile() const;
  // The file list of the pending release when it lists its files in the store; checked against
  // the signed hash by every reader, so an old or foreign one is refused, never trusted.
  std::filesystem::path pendingFileList() const;
  std::filesystem::path logFile() const;
  std::filesystem::path offFile() const;
  std::filesystem::path helperFolder() const;
  std::filesystem::path staged(const std::string& tag) const;
  // Downloads in progress for staged(tag), beside the bundle so that no temporary name can clash
  // with a name of the bundle's own.
  std::filesystem::path partialFolder(const std::string& tag) const;
  // The install under way: written before the bundles are swapped, removed once the outcome is
  // saved, read by the next helper run and the app's next start to finish or undo it.
  std::filesystem::path journalFile() const;
  std::filesystem::path previous(const std::string& tag) const;
  std::filesystem::path failed(const std::string& version, const std::string& stamp) const;
  std::filesystem::path readyFile(const std::string& tag) const;

  // Whether `folder` is the folder of a previous(tag) of this bundle, for any tag: the only kind of
  // folder that pruning old versions may delete.
  bool isPreviousFolder(const std::filesystem::path& folder) const;
  // Whether `file` has the place of a readyFile(tag) of some bundle: "ready-" directly inside a work
  // folder. The app that writes it knows only the path it was given, not the helper's bundle.
  static bool isReadyFile(const std::filesystem::path& file);

 private:
  std::filesystem::path live_;
};

// Lexical standardisation of a path: absolute, "." and ".." resolved, no trailing "/".
std::filesystem::path standardised(const std::filesystem::path& path);

}  // namespace quorvelle
