/*
 * Carries CONNECT tunnels over loopback, with one thread that accepts and one more for each
 * client. A client's thread reads the request head, answers 200 or 502, and after a 200 copies
 * bytes both ways until a side ends, the proxy goes down or it is destroyed. go() steers these
 * threads only through atomics, which the loops look at again after at most 50 ms of waiting in
 * poll.
 */
#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace packsync::test {

struct connect_proxy::impl {
  // Zero until the first bind, then the port the kernel chose. It is kept, so that a proxy coming
  // back binds to the same one.
  int port = 0;
  // -1 while no socket listens, as in the refusing state.
  std::atomic<int> listener{-1};
  std::atomic<bool> ending{false};
  std::atomic<state> now{up};
  // Raised whenever the proxy goes down: tunnels begun before it end.
  std::atomic<int> generation{0};
  std::atomic<int> tunnels{0}, refused{0};
  // Guards `threads`, which the acceptor fills and the destructor empties.
  std::mutex lock;
  std::vector<std::thread> threads;
  std::thread acceptor;

  // Used for the first start and for each return from refusing. SO_REUSEADDR lets the known port
  // be bound again while connections of the earlier listener linger in TIME_WAIT.
  void listen_again() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("the test proxy cannot listen");
    }
    port = ntohs(a.sin_port);
    // Published last, so the accept loop never sees a socket that is not listening yet.
    listener = fd;
  }

  void accept_loop() {
    while (!ending) {
      const int fd = listener.load();
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      // The short wait lets the loop notice `ending` or a changed listener even when no client
      // comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard g(lock);
      threads.emplace_back([this, c] { serve(c); });
    }
  }

  static bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return, where SIGPIPE would end the whole test program.
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void serve(int client) {
    std::string head;
    char buf[16384];
    // The size is checked before each read, so the head can grow to 8191 + 16384 = 24575 bytes
    // before the loop stops.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    char host[256] = {};
    int to_port = 0;
    // Read before the tunnel is set up, so that going down at any later moment, even during
    // connect(), still ends it.
    const int gen = generation.load();
    int server = -1;
    if (now.load() == up && std::sscanf(head.c_str(), "CONNECT %255[^:]:%d", host, &to_port) == 2) {
      server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(to_port));
      // inet_pton takes numeric IPv4 addresses only, so a host name ends in a 502 like a failed
      // connect.
      if (::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
          ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        server = -1;
      }
    }
    if (server < 0) {
      ++refused;
      const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, no, std::strlen(no));
      ::close(client);
      return;
    }
    ++tunnels;
    const char* yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (send_all(client, yes, std::strlen(yes))) {
      // anything the client sent after its CONNECT head
      const size_t end = head.find("\r\n\r\n") + 4;
      bool open = end >= head.size() || send_all(server, head.data() + end, head.size() - end);
      while (open && !ending && generation.load() == gen) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          // A hang-up or an error is let through too: the recv() below then returns 0 or less,
          // which closes the tunnel.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
          // What one side sends goes to the other, 1 - i. The end of either direction ends both.
          open = n > 0 && send_all(p[1 - i].fd, buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(server);
    ::close(client);
  }
};

connect_proxy::connect_proxy() : impl_(std::make_unique<impl>()) {
  // Listening comes before the thread, so url() holds the real port once the constructor returns,
  // and a failed bind throws while there is no thread to join.
  impl_->listen_again();
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

connect_proxy::~connect_proxy() {
  impl_->ending = true;
  // The acceptor is joined first: after that nobody adds to `threads`, and the list taken below is
  // complete.
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(impl_->lock);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  if (impl_->listener >= 0) ::close(impl_->listener);
}

std::string connect_proxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void connect_proxy::go(state s) {
  // Raised before the state changes, and also on a move from one down state to the other. Coming
  // back up leaves it alone.
  if (s != up) ++impl_->generation;
  if (s == refusing && impl_->listener >= 0) {
    ::close(impl_->listener.exchange(-1));
  } else if (s != refusing && impl_->listener < 0) {
    impl_->listen_again();
  }
  impl_->now = s;
}

int connect_proxy::tunnels() const { return impl_->tunnels; }
int connect_proxy::refused() const { return impl_->refused; }

}  // namespace packsync::test
