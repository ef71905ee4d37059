#pragma once
// The HTTPS client: one object per run, so the pack list and every file download share the
// connections it keeps open. A server that speaks HTTP/2 gets one connection carrying many
// downloads at once (a few, when the server's streams on one leave the link idle, see ahead()); one
// that speaks only HTTP/1.1 gets a few connections, one download each.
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
  // Downloads at once over HTTP/2, and on one connection never more than the server announces
  // (its SETTINGS_MAX_CONCURRENT_STREAMS; libcurl holds the rest until a stream is free), and
  // connections to an HTTP/1.1-only server, one download each.
  long streams = 256;
  long http1_connections = 4;
  // HTTP/2 connections at most, when the server's streams on one are fewer than `streams` and the
  // link is not yet full (see http_client::ahead()).
  long http2_connections = 4;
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

// A "content-range" header: "bytes FIRST-LAST/TOTAL" (a 206), "bytes */TOTAL" (a 416); what is
// absent, unknown ("*") or not in that form is empty.
struct http_content_range {
  std::optional<std::uint64_t> first, last, total;
};

// What is known of a response before its body (of the last response, after redirects).
struct http_head {
  long status = 0;
  // The "content-length" header as a decimal integer; empty when absent.
  std::optional<std::uint64_t> content_length;
  // What names this version of the body, for asking for the rest of it: "etag", "last-modified".
  std::string etag;
  std::string last_modified;
  // "date" and "last-modified" as seconds since 1970; empty when absent or not an HTTP date.
  std::optional<std::int64_t> date, modified;
  // The body comes in a content-encoding (gzip, ...): what arrives is decoded, so byte offsets
  // in it are not those of the body on the wire.
  bool encoded = false;
  http_content_range content_range;
  // "retry-after", given in seconds or as a date; empty when absent or unreadable.
  std::optional<std::chrono::seconds> retry_after;
};

// Only the rest of a body, from byte `from` on, and only of the version named by `if_range`
// (an etag or a last-modified date); the server answers 206, or 200 with the whole body.
// `identity`: the body as it is stored, never compressed on the way (Accept-Encoding: identity),
// so that its bytes can be counted and resumed.
struct http_range {
  std::uint64_t from = 0;
  std::string if_range;
  bool identity = false;
};

class http_client {
 public:
  explicit http_client(http_options options);
  ~http_client();
  http_client(const http_client&) = delete;
  http_client& operator=(const http_client&) = delete;

  struct handlers {
    // Called once, before the first chunk of the body. Returning false abandons the transfer
    // (get() then returns normally with the head); a small body (an error page) is still read to
    // its end, and dropped, so that its connection carries the next transfer.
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
    unreached,  // no server reached: refused, no route, name resolution, a time-out or a cut-off
                // before the TLS handshake was done, and before any server had answered; a
                // proxy's refusal or its 5xx to CONNECT
    broken,     // a server was reached and the transfer failed: the connection failed under it
                // (reset, GOAWAY, stream error, an empty reply, a partial body, a stall, a request
                // sent and never answered), or a hop after a server had answered (a redirect to a
                // host that is down)
    cancelled,  // the stop flag was raised
  };
  struct ended {
    std::uint64_t id = 0;
    ending how = ending::failed;
    http_head head;
    std::string error;            // what went wrong
    std::exception_ptr thrown;    // what a handler threw
    bool answered = false;        // a server's final response (not a redirect, not a proxy's) came
  };
  void start(std::uint64_t id, const std::string& url, const handlers& h, const http_range& range = {});
  std::vector<ended> wait();
  // When a server last sent part of a final response (its head or body: not a redirect, not a
  // proxy's answer), or when this client was made.
  std::chrono::steady_clock::time_point last_heard() const noexcept;
  // Ends every transfer in flight at once; their handlers are not called again.
  void cancel_all() noexcept;
  // Ends the transfer `id` if it is in flight; its handlers are not called again.
  void cancel(std::uint64_t id) noexcept;
  // How many transfers it is worth having in flight: `http1_connections` until the server's
  // protocol is known, then `streams` on HTTP/2 and `http1_connections` on HTTP/1.1.
  std::size_t room() const noexcept;
  // How many more transfers the caller will start after those in flight. Over HTTP/2 this decides
  // whether one more connection is opened: when the server's streams on the connections so far are
  // all taken and half a connection's worth of transfers wait for one, the transfers still to come
  // (these and those started beyond the server's limit) would take two round trips more or longer,
  // and the link is not yet full. The link tells that
  // by the time a transfer waits for its first byte: on a full link each stream's share of the
  // bytes takes far longer than the round trip, and while the wait is over a fifth of a transfer's
  // whole time, so much of the link stands idle. Small updates, whose files fit the streams of one
  // connection, never open a second.
  void ahead(std::size_t transfers) noexcept;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace packsync
