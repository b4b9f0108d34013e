#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvelle::base {

namespace {

// Next code point of `s` from `i`; invalid bytes give U+FFFD and advance by one.
char32_t next(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isHorizontalSpace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

template <typename Pred>
std::string trimWith(std::string_view s, Pred blank) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t at = begin;
    if (!blank(next(s, at))) break;
    begin = at;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    char32_t c = next(s, i);
    if (!blank(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

int compareUtf16(std::string_view a, std::string_view b) {
  // UTF-8 byte order equals code point order, which differs from UTF-16 order only where a code
  // point above U+FFFF meets one in U+E000..U+FFFF; so compare code points, remapping those two.
  auto key = [](char32_t c) -> uint32_t {
    if (c >= 0x10000) return 0xD800u + ((c - 0x10000) >> 10);  // the lead surrogate decides
    if (c >= 0xE000) return c + 0x800u;
    return c;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = next(a, i), cb = next(b, j);
    if (ca == cb) continue;
    uint32_t ka = key(ca), kb = key(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
    // Same lead surrogate: the trail surrogate decides, in code point order.
    return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

size_t utf16Length(std::string_view utf8) {
  size_t length = 0;
  for (size_t i = 0; i < utf8.size();) length += next(utf8, i) >= 0x10000 ? 2 : 1;
  return length;
}

std::string lowercase(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string trimHorizontal(std::string_view utf8) { return trimWith(utf8, isHorizontalSpace); }

std::string trimWhitespace(std::string_view utf8) { return trimWith(utf8, isWhitespaceOrNewline); }

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) appendUtf8(out, next(bytes, i));
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), at, static_cast<int32_t>(bytes.size()), c);
    if (c < 0) return false;
    i = static_cast<size_t>(at);
  }
  return true;
}

std::string shortened(std::string_view text, size_t most) {
  if (text.size() <= most) return std::string(text);
  size_t cut = most;
  // Back to the start of the character the cut would split (continuation bytes are 10xxxxxx).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) --cut;
  return std::string(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace quorvelle::base
