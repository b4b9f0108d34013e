// A whole file mapped into memory, the module's one use of mmap: the pages are the page cache's,
// shared with the file, never a second copy on the heap. Each object is confined to one thread
// (release() of a read-only mapping aside, which any thread may call while another reads);
// the mapping lives as long as the object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace quorvelle::platform {

class MappedFile {
 public:
  // The regular file at `path` mapped read-only, or nothing when it is a link (never followed), no
  // regular file, empty, or cannot be opened or mapped. The file must not shrink while it is mapped.
  static std::optional<MappedFile> openReadOnly(const std::filesystem::path& path);

  // A new regular file at `path`, where nothing may be, of `size` bytes, mapped writable and shared
  // with the file, so that what is written to data() is the file's content. Its disk space is
  // reserved first: a full disk fails here with the system's error, never later on a write through
  // the mapping. Throws std::filesystem::filesystem_error.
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
  char* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace quorvelle::platform
