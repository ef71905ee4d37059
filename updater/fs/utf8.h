#pragma once
// The one UTF-8 codec of the updater: strict decoding (shortest form only, no surrogates, nothing
// above U+10FFFF) and encoding. Inline, because the pack-list reader checks every non-ASCII byte
// of a list of several megabytes with it while the list arrives.
#include <cstddef>
#include <string>
#include <string_view>

namespace packsync::utf8 {

// The length of the strict UTF-8 sequence that starts at `p`: 1 to 4; 0 when it is not one; -1
// when it is cut off by `end` (so far it is one, and the bytes that would finish it are missing).
inline int sequence_length(const char* p, const char* end) noexcept {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) return 1;
  int len;
  // The range of the second byte; it is narrower after a few leads, which is how overlong forms,
  // surrogates and code points above U+10FFFF are kept out.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (p + k == end) return -1;
    const auto b = static_cast<unsigned char>(p[k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

// Decodes the sequence at `s[i]` into `c`: its length, or 0 when there is no whole strict
// sequence there (`c` is then left as it was).
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& c) noexcept {
  const char* p = s.data() + i;
  // most names are ASCII: the case folding of every name in a comparison comes here
  if (static_cast<unsigned char>(*p) < 0x80) {
    c = static_cast<unsigned char>(*p);
    return 1;
  }
  const int len = sequence_length(p, s.data() + s.size());
  if (len <= 0) return 0;
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t v = static_cast<unsigned char>(p[0]) & lead_bits[len];
  for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  c = v;
  return static_cast<std::size_t>(len);
}

// Appends the encoding of the code point `c` (at most U+10FFFF; the caller keeps surrogates out).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whether all of `s` is strict UTF-8.
inline bool valid(std::string_view s) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const int len = sequence_length(p, end);
    if (len <= 0) return false;
    p += len;
  }
  return true;
}

}  // namespace packsync::utf8
