// The HTTPS client's reading of a response's header lines: the few headers the update pass and the
// pack list need, each checked for the form it must have.
#include "updater/net/https_head.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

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

// "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or (of a 416) "bytes */TOTAL". Anything else,
// or a last byte before the first, or at or past the total, reads as nothing.
http_content_range content_range_of(std::string_view value) {
  http_content_range r;
  if (!value.starts_with("bytes ")) return r;
  value = trim(value.substr(6));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return r;
  const std::string_view span = value.substr(0, slash), size = value.substr(slash + 1);
  std::optional<std::uint64_t> total;
  if (size != "*" && !(total = parse_decimal(size))) return r;
  if (span == "*") {
    r.total = total;
    return r;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return r;
  const auto first = parse_decimal(span.substr(0, dash)), last = parse_decimal(span.substr(dash + 1));
  if (!first || !last || *last < *first || (total && *last >= *total)) return r;
  r.first = first;
  r.last = last;
  r.total = total;
  return r;
}

}  // namespace

std::optional<std::int64_t> http_date(std::string_view text) {
  const std::string s(trim(text));
  if (s.empty()) return std::nullopt;
  const time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::chrono::seconds> head_fields::retry_after_seconds() const {
  if (retry_after.empty()) return std::nullopt;
  if (const auto v = parse_decimal(retry_after)) return std::chrono::seconds(std::min<std::uint64_t>(*v, 86400));
  const auto when = http_date(retry_after);
  if (!when) return std::nullopt;
  const std::int64_t now = date ? *date : static_cast<std::int64_t>(std::time(nullptr));
  return std::chrono::seconds(std::clamp<std::int64_t>(*when - now, 0, 86400));
}

void head_fields::take(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = head_fields{};
    // "HTTP/1.1 200 OK", "HTTP/2 200"
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      status = static_cast<long>(parse_decimal(trim(rest.substr(0, rest.find(' ')))).value_or(0));
    }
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
    } else if (name == "date") {
      date = http_date(value);
    } else if (name == "location") {
      location = !value.empty();
    } else if (name == "content-range") {
      content_range = content_range_of(value);
    } else if (name == "retry-after") {
      retry_after = value;
    }
  }
}

}  // namespace packsync::https_detail
