#pragma once
// The HTTPS client: one object per run over one reused libcurl handle, so the pack list and every
// file download share one connection (one TLS handshake) where the server allows it.
//
// Certificate and host-name checks are always on; only https is spoken, also on redirects.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace packsync {

struct http_options {
  std::string ca_bundle;         // PEM file to trust instead of the system store; empty: system store
  long connect_timeout_s = 20;   // no connection within this: failed
  long stall_timeout_s = 60;     // no byte for this long: failed
};

// A transfer that did not complete: no connection, name resolution, TLS, a broken or stalled
// transfer, or cancelled through the stop flag.
class http_error : public std::runtime_error {
 public:
  explicit http_error(const std::string& what, bool cancelled = false)
      : std::runtime_error(what), cancelled_(cancelled) {}
  bool cancelled() const noexcept { return cancelled_; }

 private:
  bool cancelled_;
};

// What is known of a response before its body.
struct http_head {
  long status = 0;
  // The "content-length" header as a decimal integer; empty when absent.
  std::optional<std::uint64_t> content_length;
};

class http_client {
 public:
  explicit http_client(http_options options);
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  struct handlers {
    // Called once, before the first chunk of the body. Returning false abandons the transfer
    // (get() then returns normally with the head).
    std::function<bool(const http_head&)> on_head;
    // Called for each piece of the body (at most 8192 bytes), in order, with the number of bytes
    // received on the wire so far (compressed bytes when the body is compressed). Returning false
    // abandons the transfer as above. Exceptions thrown here propagate out of get().
    std::function<bool(std::string_view chunk, std::uint64_t received)> on_chunk;
  };

  // A streamed GET. Throws http_error when the transfer fails, and (cancelled) when `stop` becomes
  // non-zero: that is noticed within a fraction of a second, also while waiting for the response.
  // A response with any status is delivered; the caller decides what a status means.
  http_head get(const std::string& url, const handlers& h, const std::atomic<int>* stop = nullptr);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace packsync
