#pragma once
// The HTTPS client: one object per run, so the pack list and every file download share the
// connections it keeps open. A server that speaks HTTP/2 gets one connection carrying many
// downloads at once; one that speaks only HTTP/1.1 gets a few connections, one download each.
//
// Certificate and host-name checks are always on; only https is spoken, also on redirects.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace packsync {

struct http_options {
  std::string ca_bundle;         // PEM file to trust instead of the system store; empty: system store
  long connect_timeout_s = 20;   // no connection within this: unreached
  long stall_timeout_s = 60;     // no byte for this long: broken
  // Downloads at once on one HTTP/2 connection (libcurl takes at most 100, and never more than the
  // server announces), and connections to an HTTP/1.1-only server, one download each.
  long streams = 100;
  long http1_connections = 4;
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

// What is known of a response before its body (of the last response, after redirects).
struct http_head {
  long status = 0;
  // The "content-length" header as a decimal integer; empty when absent.
  std::optional<std::uint64_t> content_length;
  // What names this version of the body, for asking for the rest of it: "etag", "last-modified".
  std::string etag;
  std::string last_modified;
  // Of a 206: the first byte of the "content-range" header ("bytes FIRST-LAST/SIZE").
  std::optional<std::uint64_t> range_start;
  // "retry-after" given in seconds; empty when absent or given as a date.
  std::optional<std::chrono::seconds> retry_after;
};

// Only the rest of a body, from byte `from` on, and only of the version named by `if_range`
// (an etag or a last-modified date); the server answers 206, or 200 with the whole body.
struct http_range {
  std::uint64_t from = 0;
  std::string if_range;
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

  // Many GETs at once. start() adds one next to those in flight; wait() lets every transfer in
  // flight run until some have ended or about 100 ms have passed, calls their handlers on the
  // calling thread, and returns the ones that ended. `h` must stay valid until its transfer has
  // ended or been cancelled. get() is a start() and wait() of one, so it may not be called while
  // any of these is in flight. Redirects are followed within one transfer.
  enum class ending {
    complete,   // the whole response arrived (any status)
    abandoned,  // a handler returned false
    failed,     // a certificate or protocol refused, a bad header, a handler threw
    unreached,  // no connection: refused, no route, name resolution, a time-out or a cut-off
                // before the TLS handshake was done
    broken,     // the connection failed under it after it was up (reset, GOAWAY, stream error,
                // an empty reply, a partial body, a stall)
    cancelled,  // the stop flag was raised
  };
  struct ended {
    std::uint64_t id = 0;
    ending how = ending::failed;
    http_head head;
    std::string error;            // what went wrong
    std::exception_ptr thrown;    // what a handler threw
  };
  void start(std::uint64_t id, const std::string& url, const handlers& h, const http_range& range = {});
  std::vector<ended> wait();
  // When a byte last came from any server, or when this client was made.
  std::chrono::steady_clock::time_point last_heard() const noexcept;
  // Ends every transfer in flight at once; their handlers are not called again.
  void cancel_all() noexcept;
  // How many transfers it is worth having in flight: `http1_connections` until the server's
  // protocol is known, then `streams` on HTTP/2 and `http1_connections` on HTTP/1.1.
  std::size_t room() const noexcept;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace packsync
