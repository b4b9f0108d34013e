/*
 * Talks to an S3-style object store over HTTP with libcurl, signing each request with SigV4 from
 * the configured access and secret keys. request is the one path every call takes. It builds the
 * URL from endpoint, bucket and key, and sends the header with the body's SHA-256. It streams an
 * upload out of a string view, and gathers the answer's body (up to a limit, or into a sink) and
 * headers through Transfer's callbacks. read, digest, exists, put, putFile and remove turn the
 * status into a result, or into an ObjectStoreError made from the XML error body. Large files go
 * up as a multipart upload, aborted on any failure. readCredentials takes the keys from a file or
 * the environment.
 */
#include "releasing/object_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/disk.h"
#include "platform/environment.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "base/ordered_work.h"
#include "base/sha256.h"
#include "platform/unique_fd.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

// The most bytes of an error answer kept for its message. read always allows at least this much.
constexpr size_t maxErrorBody = 65536;
// The number of workers putInParts hands to forEachInOrder for sending parts.
constexpr size_t partWorkers = 4;

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process, before the first handle is
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list, and frees both when request returns or throws.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    // Only a non-null result replaces headers, so the list built so far stays owned and is freed
    // by the destructor.
    if (!grown) throw std::bad_alloc();
    headers = grown;
  }
};

// Keys are our own names (prefix, product, files/<sha256>): only the unreserved characters and "/"
// stand as they are, as SigV4's canonical path expects.
std::string encodeKey(std::string_view key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Every other byte becomes %XX in uppercase hex. For example, a space (0x20) becomes hex[2] and
  // hex[0], giving "%20".
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  // Only ASCII A–Z are lowered, whatever the locale.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // A text of blanks only gives an empty string.
  if (first == std::string_view::npos) return {};
  // For example, " v \r\n" keeps only "v".
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// The text of the first <name>…</name> in a small XML answer.
std::optional<std::string> xmlElement(const std::string& xml, const std::string& name) {
  // Only the first exact "<name>" matches; a tag that carries attributes is not found.
  size_t open = xml.find("<" + name + ">");
  if (open == std::string::npos) return std::nullopt;
  // Skips '<', the name and '>'; for "Code" that is 6 characters.
  open += name.size() + 2;
  // The closing tag is searched only after the opening one.
  size_t close = xml.find("</" + name + ">", open);
  if (close == std::string::npos) return std::nullopt;
  return xml.substr(open, close - open);
}

// Per-request state that the three static callbacks reach through the void pointer libcurl hands
// back.
struct Transfer {
  const std::string_view* payload = nullptr;
  size_t sent = 0;
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  const std::function<void(const char*, size_t)>* sink = nullptr;
  std::map<std::string, std::string> headers;
  std::exception_ptr error;

  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // At most the unsent rest of the payload is copied; a return of 0 tells libcurl the upload is
    // complete.
    size_t n = std::min(size * count, t->payload->size() - t->sent);
    std::copy_n(t->payload->data() + t->sent, n, buffer);
    t->sent += n;
    return n;
  }
  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    // An exception must not pass through libcurl's C frames. So it is stored, and 0 is returned to
    // make libcurl abort; request rethrows it after curl_easy_perform.
    try {
      if (t->sink) {
        (*t->sink)(data, n);
        return n;
      }
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
    // Past the limit, returning 0 makes libcurl stop with a write error. For example, with a limit
    // of 65536, 65000 bytes kept and 1000 arriving, 66000 is over, so the flag is set.
    if (t->body.size() + n > t->limit) {
      t->tooLarge = true;
      return 0;
    }
    t->body.append(data, n);
    return n;
  }
  static size_t header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A new status line, such as the one after an interim 100 Continue, clears the headers, so
    // only the final answer's headers remain.
    if (line.starts_with("HTTP/")) t->headers.clear();
    size_t colon = line.find(':');
    // Names are trimmed and lowered so lookups such as "etag" match any case. Lines without a
    // colon are skipped, and a repeated name keeps its last value.
    if (colon != std::string_view::npos) t->headers[lowered(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    return size * count;
  }
};

}  // namespace

ObjectStore::ObjectStore(ObjectStoreSettings settings) : settings_(std::move(settings)) {
  initCurlOnce();
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

std::string ObjectStore::url(const std::string& key, const std::string& query) const {
  // Path-style URL: endpoint, then the encoded bucket, then the encoded key.
  std::string text = settings_.endpoint + "/" + encodeKey(settings_.bucket) + "/" + encodeKey(key);
  if (!query.empty()) text += "?" + query;
  return text;
}

ObjectStore::Answer ObjectStore::request(const std::string& method, const std::string& key, const std::string& query,
                                         const std::string_view* payload, const std::vector<std::string>& headers, size_t limit,
                                         const std::function<void(const char*, size_t)>* sink) const {
  Easy easy;
  // curl_easy_init gives null when it cannot allocate, so that is reported as bad_alloc.
  if (!easy.handle) throw std::bad_alloc();
  CURL* h = easy.handle;
  const std::string target = url(key, query);
  // The provider string CURLOPT_AWS_SIGV4 takes, naming the region and the s3 service.
  const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";
  Transfer transfer;
  transfer.payload = payload;
  transfer.limit = limit;
  transfer.sink = sink;
  // libcurl 7.88 signs this header and takes its value as the body's hash, but does not add it.
  // Every header line given here is signed, so none may be empty (an empty one is not sent).
  static const std::string emptySha256 = base::sha256Hex("");
  easy.add("x-amz-content-sha256: " + (payload ? base::sha256Hex(*payload) : emptySha256));
  // The caller's header lines are added after the hash line and are signed too.
  for (const std::string& line : headers) easy.add(line);

  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  // Keeps libcurl from using signals for its timeouts, since requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, settings_.accessKey.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.secretKey.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option, a transfer slower than 1024 bytes per second for 60 seconds is
  // aborted.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT" || method == "POST") {
    // UPLOAD makes libcurl send PUT with a body from Transfer::read. POST keeps that body and only
    // renames the verb.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    // A known size lets libcurl send a Content-Length instead of a chunked body.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload ? payload->size() : 0));
    if (method == "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (method != "GET") {
    // Other verbs, such as DELETE, are sent by name with no body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const std::string what = method + " " + settings_.bucket + "/" + key;
  CURLcode result = curl_easy_perform(h);
  // An error from the sink goes first, before any status or curl result is looked at.
  if (transfer.error) std::rethrow_exception(transfer.error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A too-large success body becomes ObjectTooLargeError. With an error status, the cut body is
  // returned so the caller can report it.
  if (transfer.tooLarge && status >= 200 && status < 300) {
    throw ObjectTooLargeError(what + ": more than " + std::to_string(limit) + " bytes", status);
  }
  // A transfer stopped by the limit fails with a write error that is not a transport fault. Real
  // transport faults throw with status 0.
  if (result != CURLE_OK && !transfer.tooLarge) {
    throw ObjectStoreError(what + ": " + curl_easy_strerror(result), 0);
  }
  return Answer{status, std::move(transfer.body), std::move(transfer.headers)};
}

namespace {

// For example, a 403 whose body holds Code AccessDenied and Message "Access Denied" gives "GET k:
// HTTP 403 AccessDenied (Access Denied)".
[[noreturn]] void refuse(const std::string& what, long status, const std::string& body) {
  std::string text = what + ": HTTP " + std::to_string(status);
  if (auto code = xmlElement(body, "Code")) text += " " + *code;
  if (auto message = xmlElement(body, "Message")) text += " (" + *message + ")";
  throw ObjectStoreError(text, status);
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

}  // namespace

std::optional<std::string> ObjectStore::read(const std::string& key, size_t limit) const {
  // The limit is raised to at least maxErrorBody so an error answer is read in full. The caller's
  // own limit is checked again below.
  Answer answer = request("GET", key, "", nullptr, {}, std::max(limit, maxErrorBody));
  if (answer.status == 404) return std::nullopt;
  if (!isSuccess(answer.status)) refuse("GET " + key, answer.status, answer.body);
  // For example, with a limit of 100 and a 500-byte body, request accepts the body, but this check
  // throws with status 200.
  if (answer.body.size() > limit) throw ObjectTooLargeError("GET " + key + ": more than " + std::to_string(limit) + " bytes", 200);
  return std::move(answer.body);
}

std::optional<StoredObject> ObjectStore::digest(const std::string& key) const {
  base::Sha256 hasher;
  int64_t size = 0;
  long status = 0;
  std::string errorBody;
  // The status is known before the first body byte; an error body is kept for its message.
  std::function<void(const char*, size_t)> sink = [&](const char* data, size_t n) {
    if (errorBody.size() < maxErrorBody) errorBody.append(data, std::min(n, maxErrorBody - errorBody.size()));
    hasher.update(data, n);
    size += static_cast<int64_t>(n);
  };
  // With a sink set, every byte goes to the sink, so the limit of 0 is never applied.
  Answer answer = request("GET", key, "", nullptr, {}, 0, &sink);
  status = answer.status;
  if (status == 404) return std::nullopt;
  if (!isSuccess(status)) refuse("GET " + key, status, errorBody);
  auto sum = hasher.finish();
  return StoredObject{size, base::hexOf(sum.data(), sum.size()), std::move(answer.headers)};
}

bool ObjectStore::exists(const std::string& key) const {
  // HEAD carries no body, so only the status decides.
  Answer answer = request("HEAD", key, "", nullptr, {}, maxErrorBody);
  if (answer.status == 404) return false;
  if (!isSuccess(answer.status)) refuse("HEAD " + key, answer.status, answer.body);
  return true;
}

void ObjectStore::put(const std::string& key, const std::string& bytes, const std::vector<std::string>& headers) const {
  putBytes(key, bytes, headers);
}

void ObjectStore::putBytes(const std::string& key, std::string_view bytes, const std::vector<std::string>& headers) const {
  Answer answer = request("PUT", key, "", &bytes, headers, maxErrorBody);
  if (!isSuccess(answer.status)) refuse("PUT " + key, answer.status, answer.body);
}

void ObjectStore::putFile(const std::string& key, const fs::path& file, const std::vector<std::string>& headers) const {
  // An empty file is sent as an empty body without being mapped.
  if (platform::disk::file_size(file) == 0) {
    putBytes(key, {}, headers);
    return;
  }
  // The bytes go out from the page cache, so a worker holds no copy of its part or file.
  std::optional<platform::MappedFile> mapped = platform::MappedFile::openReadOnly(file);
  if (!mapped) throw ObjectStoreError(file.string() + " cannot be mapped to be sent (no regular file, or unreadable)", 0);
  const std::string_view bytes(mapped->data(), mapped->size());
  const auto size = static_cast<int64_t>(bytes.size());
  // A file smaller than the configured part size goes up in a single PUT.
  if (size < settings_.partSize) {
    putBytes(key, bytes, headers);
    return;
  }
  std::optional<int64_t> partSize = partSizeFor(size, settings_.partSize);
  // partSizeFor gives nullopt when even its largest part size cannot hold the file in maxParts
  // parts.
  if (!partSize) {
    throw ObjectStoreError(file.string() + ": " + std::to_string(size) + " bytes, more than " + std::to_string(maxParts) +
                               " parts of 5 GiB hold", 0);
  }
  putInParts(key, bytes, *partSize, headers);
}

void ObjectStore::putInParts(const std::string& key, std::string_view bytes, int64_t partSize,
                             const std::vector<std::string>& headers) const {
  // The headers go with the start of the upload; the parts carry only bytes.
  const std::string_view empty;
  // The payload is an empty view rather than null, because POST reads its body through
  // Transfer::read.
  Answer started = request("POST", key, "uploads=", &empty, headers, maxErrorBody);
  if (!isSuccess(started.status)) refuse("POST " + key + "?uploads", started.status, started.body);
  std::optional<std::string> upload = xmlElement(started.body, "UploadId");
  if (!upload || upload->empty()) throw ObjectStoreError("POST " + key + "?uploads: no UploadId in the answer", started.status);
  // The upload id is percent-encoded so that it can stand in the query.
  const std::string uploadQuery = "uploadId=" + encodeKey(*upload);
  try {
    const auto size = static_cast<int64_t>(bytes.size());
    // The count rounds up. For example, 20 MiB in 8 MiB parts gives 3 parts, and the last one
    // holds 4 MiB.
    const auto parts = static_cast<size_t>((size + partSize - 1) / partSize);
    // Each worker writes only the slot at its own part index.
    std::vector<std::string> etags(parts);
    // A few parts at once: one connection rarely fills a link, and the store takes parts in any order.
    base::forEachInOrder(parts, partWorkers, [&](size_t i) {
      const int64_t offset = static_cast<int64_t>(i) * partSize;
      // The last part takes only what remains of the file.
      const std::string_view part = bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(partSize, size - offset)));
      const std::string number = std::to_string(i + 1);
      // Part numbers sort before uploadId, as the canonical query wants.
      Answer sent = request("PUT", key, "partNumber=" + number + "&" + uploadQuery, &part, {}, maxErrorBody);
      if (!isSuccess(sent.status)) refuse("PUT " + key + " part " + number, sent.status, sent.body);
      auto etag = sent.headers.find("etag");
      if (etag == sent.headers.end()) throw ObjectStoreError("PUT " + key + " part " + number + ": no ETag", sent.status);
      etags[i] = etag->second;
      return true;
    });
    std::string complete = "<CompleteMultipartUpload>";
    // The parts are listed in ascending number, each with the ETag its PUT returned.
    for (size_t i = 0; i < parts; ++i) {
      complete += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    }
    complete += "</CompleteMultipartUpload>";
    const std::string_view body = complete;
    Answer done = request("POST", key, uploadQuery, &body, {"Content-Type: application/xml"}, maxErrorBody);
    // S3 may answer 200 and report the failure in the body.
    if (!isSuccess(done.status) || done.body.find("<Error>") != std::string::npos) {
      refuse("POST " + key + "?uploadId", done.status, done.body);
    }
  } catch (...) {
    try {
      request("DELETE", key, uploadQuery, nullptr, {}, maxErrorBody);
    } catch (...) {
    }
    throw;
  }
}

std::optional<int64_t> partSizeFor(int64_t size, int64_t preferred) {
  // The preferred size is clamped into the allowed range. It is used as it is when maxParts parts
  // of it hold the whole size.
  const int64_t part = std::clamp(preferred, minPartSize, maxPartSize);
  if (size <= part * maxParts) return part;
  constexpr int64_t mib = int64_t{1} << 20;
  // Otherwise the smallest size that fits in maxParts parts is found and rounded up to a whole
  // MiB. For example, a smallest size of 1.5 MiB becomes 2 MiB.
  const int64_t least = (size + maxParts - 1) / maxParts;
  const int64_t rounded = (least + mib - 1) / mib * mib;
  if (rounded > maxPartSize) return std::nullopt;
  return rounded;
}

void ObjectStore::remove(const std::string& key) const {
  Answer answer = request("DELETE", key, "", nullptr, {}, maxErrorBody);
  // A 404 counts as success, since the object is already gone.
  if (answer.status != 404 && !isSuccess(answer.status)) refuse("DELETE " + key, answer.status, answer.body);
}

// A file is read as lines of NAME=value. Blank lines, lines starting with '#' and lines without
// '=' are skipped, and a later assignment replaces an earlier one. Without a file, the environment
// is read.
std::pair<std::string, std::string> readCredentials(const std::optional<std::string>& file) {
  std::string access;
  std::string secret;
  if (file) {
    std::string text = platform::readFile(*file);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Trimming also drops the '\r' of CRLF line endings.
      std::string line = trimmed(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string name = trimmed(line.substr(0, equals));
      std::string value = trimmed(line.substr(equals + 1));
      if (name == "AWS_ACCESS_KEY_ID") access = value;
      if (name == "AWS_SECRET_ACCESS_KEY") secret = value;
    }
  } else {
    access = platform::environmentValue("AWS_ACCESS_KEY_ID").value_or("");
    secret = platform::environmentValue("AWS_SECRET_ACCESS_KEY").value_or("");
  }
  // Both keys must be non-empty; the error names the file or "the environment" as its source.
  if (access.empty() || secret.empty()) {
    throw UpdateError(UpdateErrorCode::credentialsMissing, (file ? *file : std::string("the environment")) +
                                                 " gives no AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  return {access, secret};
}

}  // namespace quorvelle
