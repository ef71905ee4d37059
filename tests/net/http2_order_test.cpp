// HTTP/2 with frames in an order that libcurl 7.88 mishandles: a file answered without
// content-length, all its bytes at once, while another stream on the same connection is never
// answered. The file must end when its last byte is in, not when the other stream moves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/h2_server.h"
#include "tests/support/scratch.h"
#include "updater/net/https.h"

namespace {

using namespace std::chrono_literals;
using packsync::http_client;
using steady = std::chrono::steady_clock;

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>("abcdefgh"[(i * 7 / 13) % 8]);
  return s;
}

TEST(Http2FrameOrder, AFileWithoutLengthEndsWithItsLastByteWhileAnotherStreamWaits) {
  if (!packsync::test::h2_server::available()) GTEST_SKIP() << "python3-h2 is not installed";
  packsync::testing::temp_folder root{"h2-order"};
  // Sizes around the receive buffer and the HTTP/2 layer's reads: one frame, some, many.
  const std::vector<std::size_t> sizes = {1000, 16384, 40000, 70000, 300000, 1000000};
  for (std::size_t n : sizes)
    std::ofstream(root.path / ("f" + std::to_string(n) + ".wav"), std::ios::binary) << bytes_of(n);
  packsync::test::h2_server h2(root.str(), {"held.wav"});
  for (std::size_t n : sizes) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    http_client client({.ca_bundle = h2.ca_file(), .stall_timeout_s = 20});
    std::string body;
    http_client::handlers held, file;
    file.on_chunk = [&](std::string_view piece, std::uint64_t) {
      body.append(piece);
      return true;
    };
    client.start(1, h2.url("/soundpacklist.php?file=held.wav"), held);
    client.start(2, h2.url("/soundpacklist.php?file=f" + std::to_string(n) + ".wav"), file);
    const auto began = steady::now();
    bool ended = false;
    while (!ended && steady::now() - began < 15s)
      for (const http_client::ended& e : client.wait())
        if (e.id == 2) {
          ended = true;
          EXPECT_EQ(e.how, http_client::ending::complete) << e.error;
          EXPECT_EQ(e.head.status, 200);
        }
    const double took = std::chrono::duration<double>(steady::now() - began).count();
    std::printf("[ figures  ] %zu bytes without content-length, another stream unanswered: ended after %.2f s\n", n,
                took);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 3.0) << "the file's end waited for the other stream";
    EXPECT_EQ(body == bytes_of(n), true) << body.size() << " bytes arrived";
    client.cancel_all();
  }
}

}  // namespace
