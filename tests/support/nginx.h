#pragma once
// A real web server for the tests: Debian's nginx, speaking HTTP/2 over TLS on 127.0.0.1 (or, when
// asked, HTTP/1.1 only), in front of the test's own HTTPS server (https_server), which it reaches
// over HTTP/1.1. Each one runs with its own configuration, certificates (a CA made at test time)
// and logs in a temporary folder, and is stopped when it goes.
//
//   test::nginx web({.upstream_port = server.port(), .max_streams = 8});
//   st.settings.pack_list_url = web.url("/soundpacklist.php");
//   st.settings.ca_bundle = web.ca_file();
//   ... web.requests() ...   // one record per request nginx answered, as its access log says
#include <cstddef>
#include <string>
#include <vector>

namespace packsync::test {

struct nginx_options {
  int upstream_port = 0;
  // What nginx announces as SETTINGS_MAX_CONCURRENT_STREAMS.
  int max_streams = 128;
  // false: HTTP/1.1 only, as a web server without http2 (or PHP behind one) speaks.
  bool http2 = true;
  // A "file" query value (as sent, percent-encoded) that nginx answers by closing the stream
  // without a response (its status 444), every time.
  std::string refuse_file{};
  // Not empty: nginx serves this pack list itself on /soundpacklist.php (whatever the query),
  // gzip-compressed as it goes (`gzip on`: no content-length), through a 16 KiB socket send
  // buffer, so that its frames pile up into full TLS records as on a slow link.
  std::string gzip_list{};
};

// One line of nginx's access log.
struct nginx_request {
  long connection = 0;           // nginx's serial number of the connection
  long connection_requests = 0;  // how many requests that connection had carried, this one included
  double start = 0, end = 0;     // seconds, as nginx measured the request (millisecond steps)
  int status = 0;
  std::string file;              // the "file" query value as sent
  std::string protocol;          // "HTTP/2.0", "HTTP/1.1"
};

class nginx {
 public:
  // Starts nginx and waits until it takes connections; a failure to start fails the test (the
  // error log is in the message).
  explicit nginx(nginx_options options);
  ~nginx();
  nginx(const nginx&) = delete;
  nginx& operator=(const nginx&) = delete;

  static bool available();

  std::string url(const std::string& path_and_query) const;
  std::string ca_file() const;
  // Every request answered so far (nginx writes a line when it has answered).
  std::vector<nginx_request> requests() const;
  // The same, once there are `at_least` (waiting at most two seconds for them).
  std::vector<nginx_request> requests(std::size_t at_least) const;
  // Kills nginx's worker process, as a crash would: every connection it holds breaks at once.
  // nginx starts a new worker. Safe to call from another thread.
  void kill_worker() const;

 private:
  std::string folder_;
  int port_ = 0;
  int master_ = 0;
};

// The most requests that were under way at the same moment, by nginx's own times.
int most_at_once(const std::vector<nginx_request>& requests);

}  // namespace packsync::test
