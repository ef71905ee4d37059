#include "updater/steps/packlist_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "updater/fs/utf8.h"
#include "updater/steps/pack_path.h"

namespace packsync {

namespace {

using result_t = int;  // 0 ok, 1 more, 2 bad (the reader's own enum, below, is private)
constexpr result_t ok = 0, more = 1, bad = 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(const char*& p, const char* end) {
  while (p != end && is_space(*p)) ++p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u".
result_t read_hex4(const char*& p, const char* end, std::uint32_t& out) {
  // Fewer than four characters count as cut off even if one is no hex digit; the verdict falls
  // when the fourth arrives, or in finish.
  if (end - p < 4) return more;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(p[i]);
    if (v < 0) return bad;
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  p += 4;
  return ok;
}

// A JSON string starting at its opening quote, into `out`.
result_t read_string(const char*& p, const char* end, std::string& out) {
  // A cut-off pair is read again from its start, so what an earlier try left here must go.
  out.clear();
  const char* q = p + 1;
  while (true) {
    // The plain run up to the next quote, escape, control or non-ASCII byte goes in at once.
    const char* run = q;
    while (q != end) {
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++q;
    }
    out.append(run, q);
    if (q == end) return more;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p = q + 1;
      return ok;
    }
    if (c < 0x20) return bad;
    if (c >= 0x80) {
      // Negative means the sequence is cut off by the end of the data, zero that it is malformed.
      const int len = utf8::sequence_length(q, end);
      if (len < 0) return more;
      if (len == 0) return bad;
      out.append(q, q + len);
      q += len;
      continue;
    }
    // an escape
    if (end - q < 2) return more;
    const char e = q[1];
    q += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (const result_t r = read_hex4(q, end, cp); r != ok) return r;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return bad;  // a low surrogate on its own
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // a high surrogate must be followed by an escaped low one
          if (end - q < 2) return more;
          if (q[0] != '\\' || q[1] != 'u') return bad;
          q += 2;
          std::uint32_t low = 0;
          if (const result_t r = read_hex4(q, end, low); r != ok) return r;
          if (low < 0xDC00 || low > 0xDFFF) return bad;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, cp);
        break;
      }
      default:
        return bad;
    }
  }
}

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, which must be followed by
// something that is not part of a number (so at the end of what has arrived, more is needed).
result_t read_number(const char*& p, const char* end, bool last, double& out) {
  const char* q = p;
  const auto digits = [&] {
    const char* from = q;
    while (q != end && *q >= '0' && *q <= '9') ++q;
    return q - from;
  };
  const auto at_end = [&] { return q == end; };
  // Stays true only without a fraction or an exponent, so "-0" loses its sign below while "-0.0"
  // keeps it.
  bool whole = true;
  if (*q == '-') ++q;
  if (at_end()) return last ? bad : more;
  if (*q == '0') {
    ++q;
  } else if (digits() == 0) {
    return bad;
  }
  if (!at_end() && *q == '.') {
    ++q;
    whole = false;
    // "1." at the end of a piece may still get its digits; at the end of the list, or before
    // another character, it is wrong.
    if (digits() == 0) return at_end() && !last ? more : bad;
  }
  if (!at_end() && (*q == 'e' || *q == 'E')) {
    ++q;
    whole = false;
    if (!at_end() && (*q == '+' || *q == '-')) ++q;
    if (digits() == 0) return at_end() && !last ? more : bad;
  }
  if (at_end() && !last) return more;
  // "01" or "1x": the token goes on with something a number cannot hold
  if (!at_end() && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E' || *q == '-' || *q == '+'))
    return bad;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(p, q, v);
  if (ec == std::errc::result_out_of_range) {
    // below the smallest double it is (nearly) zero, as strtod makes it; too large is no number
    const std::string token(p, q);
    // strtod needs a terminating zero, which the token inside the buffer lacks, hence the copy.
    v = std::strtod(token.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != q) {
    return bad;
  }
  // "1e999" comes back from strtod as infinity and is refused here.
  if (!std::isfinite(v)) return bad;
  // "-0" is the integer zero
  if (whole) v += 0.0;
  out = v;
  p = q;
  return ok;
}

}  // namespace

packlist_reader::result packlist_reader::parse_element(const char*& p, const char* end, bool last) {
  const auto need = [&] { return last ? result::bad : result::more; };
  const char* q = p;
  // q is at the '[' of the pair
  ++q;
  skip_space(q, end);
  if (q == end) return need();
  if (*q != '"') return result::bad;
  if (const result_t r = read_string(q, end, path_); r != ok) return r == more ? need() : result::bad;
  skip_space(q, end);
  if (q == end) return need();
  if (*q != ',') return result::bad;
  ++q;
  skip_space(q, end);
  if (q == end) return need();
  stamp s;
  if (*q == '"') {
    if (const result_t r = read_string(q, end, text_); r != ok) return r == more ? need() : result::bad;
  } else if (*q == '-' || (*q >= '0' && *q <= '9')) {
    double v = 0;
    if (const result_t r = read_number(q, end, last, v); r != ok) return r == more ? need() : result::bad;
    s = v;
  } else {
    return result::bad;
  }
  skip_space(q, end);
  if (q == end) return need();
  if (*q != ']') return result::bad;
  ++q;
  // One spelling for every path from here on; one that has none keeps the host's, refused.
  std::optional<std::string> canonical = canonical_path(path_);
  const bool refused = !canonical;
  if (canonical) path_ = std::move(*canonical);
  if (std::holds_alternative<double>(s)) {
    out_.push_back({std::move(path_), std::get<double>(s), "create", refused});
  } else {
    const bool folder = text_ == directory_stamp;
    out_.push_back({std::move(path_), std::move(text_), folder ? "directory" : "create", refused});
  }
  path_.clear();
  text_.clear();
  p = q;
  return result::ok;
}

packlist_reader::result packlist_reader::parse(bool last) {
  const char* const begin = pending_.data();
  const char* const end = begin + pending_.size();
  const char* p = begin;
  result r = result::ok;
  while (r == result::ok) {
    skip_space(p, end);
    if (p == end) {
      // Between tokens a piece may end anywhere, but the whole list may end only after its closing
      // "]".
      r = at_ == where::end || !last ? result::ok : result::bad;
      break;
    }
    switch (at_) {
      case where::start:
        if (*p != '[') return result::bad;
        ++p;
        // `first` differs from `element` only in accepting "]": "[]" is an empty list, while a
        // comma before the closing "]" is refused.
        at_ = where::first;
        break;
      case where::first:
        if (*p == ']') {
          ++p;
          at_ = where::end;
          break;
        }
        [[fallthrough]];
      case where::element:
        if (*p != '[') return result::bad;
        r = parse_element(p, end, last);
        if (r == result::ok) at_ = where::after;
        break;
      case where::after:
        if (*p == ',') {
          at_ = where::element;
        } else if (*p == ']') {
          at_ = where::end;
        } else {
          return result::bad;
        }
        ++p;
        break;
      // Only white space may follow the closing "]".
      case where::end:
      case where::bad:
        return result::bad;
    }
  }
  if (r == result::bad) return r;
  // `p` stands behind the last whole token, so just the unfinished rest is kept. The pointers into
  // pending_ must not be used after this.
  pending_.erase(0, static_cast<std::size_t>(p - begin));
  // Waiting until the rest has doubled keeps a long pair that arrives in tiny pieces from being
  // rescanned for each of them: with 40 bytes left over, the next try comes at 80.
  retry_at_ = r == result::more ? 2 * pending_.size() : 0;
  return r;
}

bool packlist_reader::feed(std::string_view piece) {
  if (at_ == where::bad) return false;
  pending_.append(piece);
  // Only postpones the work: a pair that is already complete may wait here until a later piece or
  // finish.
  if (pending_.size() < retry_at_) return true;
  if (parse(false) == result::bad) at_ = where::bad;
  return at_ != where::bad;
}

bool packlist_reader::finish() {
  if (at_ == where::bad) return false;
  // Parses whatever retry_at_ has held back, and now treats anything cut off as an error.
  if (parse(true) != result::ok) at_ = where::bad;
  return at_ == where::end;
}

}  // namespace packsync
