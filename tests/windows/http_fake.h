#pragma once
// A test-only stand-in for the HTTPS client (updater/net/https*.cpp), for the Windows build, where
// there is no libcurl: packsync::http_client serves canned responses from memory.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace packsync::http_fake {

struct response {
  long status = 200;
  std::string body;
  // The "content-length" header; the body's size when not given.
  std::optional<std::uint64_t> content_length;
  // The transfer fails (as a refused connection would) instead of answering.
  bool unreachable = false;
};

// A 200 response with `body`.
inline response ok(std::string body) {
  response r;
  r.body = std::move(body);
  return r;
}

// Answers `url` with `r` from now on. A URL nobody set up is unreachable.
void serve(const std::string& url, response r);
// Forgets every canned response and every request seen.
void reset();
// The URLs requested so far, in order.
std::vector<std::string> requests();

}  // namespace packsync::http_fake
