#pragma once
// An HTTP proxy for the tests, as a player's network may have one: it takes CONNECT on 127.0.0.1
// (an ephemeral port) and carries the tunnel to the host asked for. It can go down as squid does
// while the server is out of reach (every tunnel cut, every CONNECT answered 502), or stop taking
// connections at all (refused), and come back on the same port.
//
//   test::connect_proxy proxy;
//   setenv("https_proxy", proxy.url().c_str(), 1);
//   proxy.go(test::connect_proxy::bad_gateway); ... proxy.go(test::connect_proxy::up);
#include <atomic>
#include <memory>
#include <string>

namespace packsync::test {

class connect_proxy {
 public:
  enum state { up, bad_gateway, refusing };

  connect_proxy();
  ~connect_proxy();
  connect_proxy(const connect_proxy&) = delete;
  connect_proxy& operator=(const connect_proxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  void go(state s);
  // CONNECTs carried, and answered 502, so far.
  int tunnels() const;
  int refused() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace packsync::test
