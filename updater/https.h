#pragma once
// The HTTPS client: one object per run, so the pack list and every file download share the
// connections it keeps open. A server that speaks HTTP/2 gets one connection carrying many
// downloads at once; one that speaks only HTTP/1.1 gets a few connections, one download each.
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
#include <vector>

#include "updater/settings.h"

namespace packsync {

struct http_options {
  std::string ca_bundle;         // PEM file to trust instead of the system store; empty: system store
  long connect_timeout_s = 20;   // no connection within this: failed
  long stall_timeout_s = 60;     // no byte for this long: failed
  // Downloads at once on one HTTP/2 connection (libcurl takes at most 100, and never more than the
  // server announces), and connections to an HTTP/1.1-only server, one download each.
  long streams = default_transfers_in_flight;
  long http1_connections = 4;
};

inline http_options http_options_for(const settings& s) {
  http_options o;
  o.ca_bundle = s.ca_bundle;
  o.streams = s.transfers_in_flight;
  return o;
}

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

  // Many GETs at once. start() adds one next to those in flight; wait() lets every transfer in
  // flight run until some have ended or about 100 ms have passed, calls their handlers on the
  // calling thread, and returns the ones that ended. `h` must stay valid until its transfer has
  // ended or been cancelled. get() may not be called while any of these is in flight.
  enum class ending {
    complete,   // the whole response arrived (any status)
    abandoned,  // a handler returned false
    failed,     // name resolution, connection, TLS, a stall after the first byte, a handler threw
    broken,     // the connection failed under it (reset, GOAWAY, framing, time-out before any
                // byte): worth one more try, which libcurl makes over another connection
  };
  struct ended {
    std::uint64_t id = 0;
    ending how = ending::failed;
    http_head head;
    std::string error;  // what went wrong, for failed and broken
    int requests = 0;   // how many times the request went out (libcurl tries a dead one again itself)
  };
  // At most `max_requests` requests go out for it; one more fails the transfer.
  void start(std::uint64_t id, const std::string& url, const handlers& h, int max_requests = 2);
  std::vector<ended> wait();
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
