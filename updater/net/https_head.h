#pragma once
// The HTTPS client's reading of a response's header lines into what its head tells; only the
// client's own files include this.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace packsync::https_detail {

// The headers of the response being received; a redirect's are replaced by the next ones.
struct head_fields {
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;
  bool encoded = false;
  std::string etag, last_modified;
  std::optional<std::uint64_t> range_start;
  std::optional<std::chrono::seconds> retry_after;

  // One header line as libcurl hands it over, line ending included; a status line starts over.
  void take(std::string_view line);
};

}  // namespace packsync::https_detail
