// The HTTPS client's reading of a response's header lines: the few headers the update pass and the
// pack list need, each checked for the form it must have.
#include "updater/net/https_head.h"

#include <algorithm>
#include <cctype>

namespace packsync::https_detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer and nothing else; anything else (a sign, a fraction, overflow) is empty.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// "bytes FIRST-LAST/SIZE": FIRST.
std::optional<std::uint64_t> range_start_of(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  return parse_decimal(trim(value.substr(0, value.find('-'))));
}

}  // namespace

void head_fields::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = head_fields{};
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      content_length = parse_decimal(value);
      bad_length = !content_length;
    } else if (name == "content-encoding") {
      encoded = !value.empty() && lower(value) != "identity";
    } else if (name == "etag") {
      etag = value;
    } else if (name == "last-modified") {
      last_modified = value;
    } else if (name == "content-range") {
      range_start = range_start_of(value);
    } else if (name == "retry-after") {
      // a date instead of seconds is taken as no advice
      if (const auto v = parse_decimal(value); v && *v < 86400) retry_after = std::chrono::seconds(*v);
    }
  }
}

}  // namespace packsync::https_detail
