#pragma once
// The HTTPS server that every network test of the project talks to: a real TLS server on
// 127.0.0.1 (an ephemeral port), with a CA and a server certificate made when the server starts.
//
// It starts once per test process, on first use, and forgets its routes, folder and records at
// the end of every test (and ends any stall still going on then), so tests do not see each
// other's set-up.
//
//   auto& server = packsync::test::https_server::get();
//   server.route("/soundpacklist.php", {.body = R"([["sounds","directory"]])"});
//   server.route("/soundpacklist.php", "sounds/a.wav", {.status = 404});    // only ?file=sounds/a.wav
//   server.serve_folder(pack_folder);        // other "/soundpacklist.php?file=PATH": PATH's content
//   packsync::http_client client({.ca_bundle = server.ca_file()});
//   client.get(server.url("/soundpacklist.php"), handlers);
//   EXPECT_EQ(server.connections(), 1);
//   EXPECT_EQ(server.requests().at(0).target, "/soundpacklist.php");
//
// A client that trusts other_ca_file() instead must refuse the server's certificate.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace packsync::test {

// One response, and how badly it is to be delivered. A request with a Range header gets the rest
// of a 200 body of known length as 206, when its If-Range (if any) names the body's ETag or
// Last-Modified header; otherwise the whole body, sent chunked. Every member has a default (the `{}`s keep
// GCC quiet about designated initializers that leave some out).
struct reply {
  int status = 200;
  std::string body{};
  // false: the body goes out in chunks (transfer-encoding: chunked), with no content-length.
  bool content_length = true;
  // The body is sent gzip-compressed, with content-encoding: gzip (content-length, when sent, is
  // then the compressed size).
  bool gzip = false;
  // Extra headers, e.g. {"Location", "https://..."} with status 302.
  std::vector<std::pair<std::string, std::string>> headers{};
  // After this many body bytes (as sent: compressed when gzip) the server waits for `stall`
  // before sending the rest; 0 is right after the headers. end_stalls() (and the end of the test)
  // cuts the wait short; the rest of the body follows either way.
  std::optional<std::size_t> stall_at{};
  std::chrono::milliseconds stall{30000};
  // After this many body bytes (as sent) the server closes the connection.
  std::optional<std::size_t> drop_at{};
};

// One request as the server received it.
struct request_record {
  std::string method;
  std::string path;                 // decoded path, without the query
  std::string target;               // the request target as sent, query included, not decoded
  std::optional<std::string> file;  // the decoded "file" query value, when there is one
  std::string body;                 // raw body (a posted form, as sent)
  std::string content_type;         // the request's content-type header, if any
  std::string range;                // the "range" and "if-range" headers, if any
  std::string if_range;
};

class https_server {
 public:
  // The one server of this test process, started on first use.
  static https_server& get();

  // "https://127.0.0.1:PORT" followed by `path_and_query`.
  std::string url(const std::string& path_and_query) const;
  int port() const;
  // PEM file of the CA that signed the server's certificate.
  std::string ca_file() const;
  // PEM file of an unrelated CA: a client trusting only it must refuse the server.
  std::string other_ca_file() const;

  // Serves `r` for every request (any method) on `path`, whatever its query.
  void route(const std::string& path, reply r);
  // Serves `r` on `path` only when the "file" query value (decoded) equals `file`; such a route
  // wins over one for the path alone.
  void route(const std::string& path, const std::string& file, reply r);
  // The reply made by `make` for each request on `path` (e.g. to answer by the posted body).
  void route(const std::string& path, std::function<reply(const request_record&)> make);
  // "/soundpacklist.php?file=PATH" not matched by a route: the content of `folder`/PATH, or 404.
  void serve_folder(const std::string& folder);

  // Every request since the last reset, in the order they arrived.
  std::vector<request_record> requests() const;
  // TCP connections accepted since the last reset (each carries one TLS session).
  int connections() const;

  // Ends every stall going on now: those responses go on at once.
  void end_stalls();
  // Forgets routes, folder, records and the connection count, and ends every stall now.
  // Done automatically at the end of each test.
  void reset();

  https_server(const https_server&) = delete;
  https_server& operator=(const https_server&) = delete;
  ~https_server();

  struct impl;

 private:
  https_server();
  std::unique_ptr<impl> impl_;
};

// A loopback port that nothing listens on now: bound once to learn a free number, then closed.
// For a server started a moment later, or for a connection that is to be refused.
int free_loopback_port();

}  // namespace packsync::test
