// A whole file mapped into memory, the module's one use of mmap: the pages are the page cache's,
// shared with the file, never a second copy on the heap. Each object is confined to one thread
// (release() of a read-only mapping aside, which any thread may call while another reads);
// the mapping lives as long as the object.
//
// A page of a mapping that lies beyond the end of its file, once the file is cut short, kills the
// process with SIGBUS when touched (a private mapping as well). So only files this process alone
// writes are mapped; a file others may write in place is mapped through a private copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace quorvelle::platform {

class MappedFile {
 public:
  // The regular file at `path` mapped read-only, or nothing when it is a link (never followed), no
  // regular file (a pipe is never waited on), empty, or cannot be opened or mapped. The file must not shrink while it is mapped.
  static std::optional<MappedFile> openReadOnly(const std::filesystem::path& path);

  // A private copy of the regular file at `path`, as it is now, mapped read-only: nothing done to
  // `path` afterwards (written in place, cut short, replaced) reaches the mapping. The copy is a
  // file without a name in `folder`, a folder only this account writes to, and its blocks are the
  // original's where the file system can share them (a clone, made at once and taking no space
  // until either side is written); elsewhere the system copies the bytes. At most the size `path`
  // has when opened is copied. May block while it copies. Nothing when `path` is a link (never
  // followed), no regular file, empty, cannot be opened or read, or when the copy cannot be made (a
  // full disk included): a caller that can do without the copy does.
  static std::optional<MappedFile> openPrivateCopy(const std::filesystem::path& path, const std::filesystem::path& folder);

  // A new regular file at `path`, where nothing may be, of `size` bytes, mapped writable and shared
  // with the file, so that what is written to data() is the file's content. Its disk space is
  // reserved first: a full disk fails here with the system's error, never later on a write through
  // the mapping. Throws std::filesystem::filesystem_error, having removed the file it made.
  static MappedFile create(const std::filesystem::path& path, size_t size);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }

  // Hands the pages this process holds of the mapping back to the system: the contents stay (what
  // was written is the file's) and are read in again when touched. Keeps a large file that is
  // read or written once from counting whole in the process's memory; the system's cache keeps
  // the pages as long as it has room for them.
  void release() const;

 private:
  MappedFile(char* data, size_t size) : data_(data), size_(size) {}
  // The whole of the open regular file `fd` mapped read-only; nothing when it is empty or cannot be.
  static std::optional<MappedFile> mapReadOnly(int fd);
  char* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace quorvelle::platform
