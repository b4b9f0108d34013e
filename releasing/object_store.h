// An S3-compatible object store as the publish command uses it: objects of one bucket put (large
// ones in parts), read back, looked at and removed, over libcurl with AWS Signature V4.
// Each request blocks its thread; one ObjectStore may be used by several threads at once.
// Secrets never appear in an error's text: errors name the method, the key and the status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelle {

struct ObjectStoreSettings {
  std::string endpoint;  // "https://s3.example.com" or "http://127.0.0.1:PORT"; path-style requests
  std::string bucket;
  std::string region = "us-east-1";
  std::string accessKey;
  std::string secretKey;
  // Files of at least this many bytes go in parts of this size, or of the larger size partSizeFor
  // gives a file too large for this many parts.
  int64_t partSize = 8 << 20;
};

// What S3 takes in an upload in parts: parts of 5 MiB to 5 GiB (the last may be smaller), at most
// 10000 of them.
inline constexpr int64_t minPartSize = int64_t{5} << 20;
inline constexpr int64_t maxPartSize = int64_t{5} << 30;
inline constexpr int64_t maxParts = 10000;

// The part size for a file of `size` bytes: `preferred` (within S3's bounds), or, for a file that
// would need more than maxParts parts of it, the least whole number of MiB that needs no more.
// Nothing when the file is too large for maxParts parts of maxPartSize.
std::optional<int64_t> partSizeFor(int64_t size, int64_t preferred);

// The store answered with an error status, or could not be reached (status 0).
class ObjectStoreError : public std::runtime_error {
 public:
  ObjectStoreError(const std::string& description, long status) : std::runtime_error(description), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The object is larger than the caller would read (status: the store's success status).
class ObjectTooLargeError : public ObjectStoreError {
 public:
  using ObjectStoreError::ObjectStoreError;
};

struct StoredObject {
  int64_t size = 0;
  std::string sha256;                         // of the bytes as stored, lower-case hex
  std::map<std::string, std::string> headers;  // of the GET answer, names lower-cased
};

class ObjectStore {
 public:
  explicit ObjectStore(ObjectStoreSettings settings);

  // The object's bytes, or nothing when there is none; throws ObjectTooLargeError beyond `limit`
  // bytes.
  std::optional<std::string> read(const std::string& key, size_t limit) const;
  // Size, SHA-256 and headers of the object, streamed; nothing when there is none.
  std::optional<StoredObject> digest(const std::string& key) const;
  // Whether an object of that name exists (HEAD).
  bool exists(const std::string& key) const;
  // Puts `bytes` under `key` with the extra header lines `headers` ("Cache-Control: ...").
  void put(const std::string& key, const std::string& bytes, const std::vector<std::string>& headers) const;
  // Puts the file, in parts (partSizeFor) when it is at least partSize large, four parts at once;
  // an upload in parts that fails is aborted, so the store keeps no parts of it. The bytes are sent
  // from a mapping of the file, never copied whole onto the heap; the file must not shrink meanwhile.
  void putFile(const std::string& key, const std::filesystem::path& file, const std::vector<std::string>& headers) const;
  // Removes the object; no error when there is none.
  void remove(const std::string& key) const;

  const ObjectStoreSettings& settings() const { return settings_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  // One signed request; `payload` is sent as the body (PUT, POST) and must stay live meanwhile.
  Answer request(const std::string& method, const std::string& key, const std::string& query,
                 const std::string_view* payload, const std::vector<std::string>& headers, size_t limit,
                 const std::function<void(const char*, size_t)>* sink = nullptr) const;
  std::string url(const std::string& key, const std::string& query) const;
  void putBytes(const std::string& key, std::string_view bytes, const std::vector<std::string>& headers) const;
  void putInParts(const std::string& key, std::string_view bytes, int64_t partSize,
                  const std::vector<std::string>& headers) const;

  ObjectStoreSettings settings_;
};

// Reads the credentials of an object store: the environment variables AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY, or, when `file` is given, that file, whose lines are KEY=VALUE with those
// two names (blank lines and lines starting with "#" are skipped). Throws "credentials_missing".
std::pair<std::string, std::string> readCredentials(const std::optional<std::string>& file);

}  // namespace quorvelle
