#pragma once
// The HTTPS client's reading of a response's header lines into what its head tells; only the
// client's own files include this.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/net/https.h"

namespace packsync::https_detail {

// The headers of the response being received; a redirect's are replaced by the next ones.
struct head_fields {
  long status = 0;  // of the status line; 0 before one has come
  bool location = false;
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;
  bool encoded = false;
  std::string etag, last_modified;
  std::optional<std::int64_t> date;
  http_content_range content_range;
  std::string retry_after;

  // One header line as libcurl hands it over, line ending included; a status line starts over.
  void take(std::string_view line);
  // Whether this response is the last of the transfer: not an interim (1xx) answer and not a
  // redirect that is followed.
  bool final() const { return status >= 200 && !(status >= 300 && status <= 399 && location); }
  // "retry-after" in seconds (RFC 9110 10.2.3: a number of seconds, or an HTTP date, taken
  // against the response's own date when it has one); empty when absent or unreadable.
  std::optional<std::chrono::seconds> retry_after_seconds() const;
};

// An HTTP date (IMF-fixdate, or one of the two obsolete forms) as seconds since 1970; empty when
// it is none.
std::optional<std::int64_t> http_date(std::string_view text);

}  // namespace packsync::https_detail
