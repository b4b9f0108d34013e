/*
 * POSIX forms of the clock helpers. They use the reentrant localtime_r and gmtime_r so that calls
 * from several threads do not share a result buffer, and OpenSSL's RAND_bytes for UUID bytes.
 * Times are cut to whole seconds before strftime, and both formatters write into a fixed 64-byte
 * buffer.
 */
#include "platform/clock.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace quorvelle::platform {

std::chrono::steady_clock::time_point deadlineAfter(double seconds, std::chrono::steady_clock::time_point from) {
  // Written as !(seconds > 0) so that NaN, which fails every comparison, also ends at `from`.
  if (!(seconds > 0)) return from;
  if (seconds > 1e9) seconds = 1e9;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

int64_t nowMillis() {
  using namespace std::chrono;
  // duration_cast truncates toward zero, as the header promises.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatLocal(std::chrono::system_clock::time_point when, const char* pattern) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // to_time_t may round; the second must be the one the time point lies in.
  if (std::chrono::system_clock::from_time_t(seconds) > when) --seconds;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  // strftime returns 0 when the text does not fit 64 bytes, which gives an empty string.
  size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, n);
}

std::string formatUtcMillis(int64_t millis) {
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  // Division truncates toward zero, so a negative value is moved down a second. For example, -1500
  // ms gives -1 with remainder -500, so seconds becomes -2, the second that contains it.
  if (millis % 1000 < 0) --seconds;
  std::tm utc{};
  // When the time cannot be broken down into a calendar date, the raw count is returned with "
  // ms".
  if (!gmtime_r(&seconds, &utc)) return std::to_string(millis) + " ms";
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes available");
  // The high nibble of byte 6 is set to 4, the version. The top two bits of byte 8 are set to 10,
  // the variant.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char text[37];
  // 32 hex digits and 4 hyphens make 36 characters, and the 37th byte holds the terminating NUL.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace quorvelle::platform
