#pragma once
// An HTTP/2 server that orders its frames as a test needs (tools/h2_order_server.py, python3-h2),
// over TLS on 127.0.0.1 with a CA made at test time: every file is answered without
// content-length, all its DATA frames at once, and the files named in `hold` are never answered,
// their streams left open on the same connection.
//
//   test::h2_server h2(folder, {"busy.wav"});
//   client.start(1, h2.url("/soundpacklist.php?file=busy.wav"), ...);
//   client.start(2, h2.url("/soundpacklist.php?file=a.wav"), ...);
#include <string>
#include <vector>

namespace packsync::test {

// How the answers' frames go out.
struct h2_order {
  double pace_s = 0;       // between DATA frames; 0: all at once
  double end_apart_s = 0;  // not 0: END_STREAM in an empty DATA frame of its own, this much later
  bool gzip = false;       // gzip-compressed, to a client that asks for it
  int frame = 16384;       // DATA frame size
};

class h2_server {
 public:
  h2_server(std::string folder, std::vector<std::string> hold, h2_order order = {});
  ~h2_server();
  h2_server(const h2_server&) = delete;
  h2_server& operator=(const h2_server&) = delete;

  static bool available();
  std::string url(const std::string& path_and_query) const;
  std::string ca_file() const;

 private:
  std::string certs_;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace packsync::test
