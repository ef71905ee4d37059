// The libcurl callbacks of the HTTPS client: what each transfer hears of its response, handed to
// the caller's handlers in pieces, and the stop flag looked at while it runs.
#include "updater/net/https_transfer.h"

#include <algorithm>
#include <string_view>

namespace packsync::https_detail {

bool transfer::send_head() {
  head_sent = true;
  if (fields.bad_length) throw http_error("the response's content-length is not a decimal integer");
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = status;
  head.content_length = fields.content_length;
  head.etag = fields.etag;
  head.last_modified = fields.last_modified;
  head.date = fields.date;
  head.modified = fields.last_modified.empty() ? std::nullopt : http_date(fields.last_modified);
  head.encoded = fields.encoded;
  head.content_range = fields.content_range;
  head.retry_after = fields.retry_after_seconds();
  if (h->on_head && !h->on_head(head)) {
    abandoned = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<transfer*>(self);
  // A proxy's answer to CONNECT never gets here (it is suppressed): every line is a server's.
  t.any_byte = true;
  const std::string_view line(data, size * count);
  t.fields.take(line);
  // The blank line that ends a head: only a final response counts as hearing from the server, so
  // a chain of redirects to a host that is down, or interim answers, keep nobody waiting.
  if ((line == "\r\n" || line == "\n") && t.fields.final()) {
    t.answered = true;
    *t.heard = std::chrono::steady_clock::now();
  }
  return size * count;
}

// Exceptions must not cross libcurl's C frames: they are kept and rethrown by get().
size_t on_body(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<transfer*>(self);
  const std::size_t n = size * count;
  *t.heard = std::chrono::steady_clock::now();
  if (t.drained) {
    *t.drained += n;
    return *t.drained <= drain_most ? n : 0;
  }
  try {
    if (!t.head_sent && !t.send_head()) {
      if (t.fields.content_length.value_or(0) > drain_most) return 0;
      t.drained = n;
      return n <= drain_most ? n : 0;
    }
    // libcurl's count lags one read behind on a chunked body; an unencoded body's own length is
    // the exact wire count, so it is taken whenever there is no content-encoding.
    curl_off_t wire = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    for (std::size_t at = 0; at < n; at += piece_size) {
      const std::string_view piece(data + at, (std::min)(piece_size, n - at));
      t.delivered += piece.size();
      const std::uint64_t received = t.fields.encoded ? static_cast<std::uint64_t>(wire) : t.delivered;
      if (t.h->on_chunk && !t.h->on_chunk(piece, received)) {
        t.abandoned = true;
        return 0;
      }
    }
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  return n;
}

int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(self);
  if (t.stopping()) t.cancelled = true;
  return t.cancelled ? 1 : 0;
}

}  // namespace packsync::https_detail
