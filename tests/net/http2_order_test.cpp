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
  // half of it repeats, half is noise: it compresses some, as a sound does
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i / 512) % 2 ? static_cast<char>(x >> 24) : "abcdefgh"[(i * 7 / 13) % 8];
  }
  return s;
}

// "f<n>.wav" (built so, GCC 12 sees no overlap where there is none in "f" + std::to_string(n))
std::string file_name(std::size_t n) {
  std::string name = std::to_string(n);
  name.insert(0, 1, 'f');
  name.append(".wav");
  return name;
}

TEST(Http2FrameOrder, AFileWithoutLengthEndsWithItsLastByteWhileAnotherStreamWaits) {
  if (!packsync::test::h2_server::available()) GTEST_SKIP() << "python3-h2 is not installed";
  packsync::testing::temp_folder root{"h2-order"};
  // Sizes around the receive buffer and the HTTP/2 layer's reads: one frame, some, many.
  const std::vector<std::size_t> sizes = {1000, 40000, 70000, 300000, 1000000};
  for (std::size_t n : sizes)
    std::ofstream(root.path / file_name(n), std::ios::binary) << bytes_of(n);
  struct order_case {
    const char* name;
    packsync::test::h2_order order;
  };
  const std::vector<order_case> orders = {
      {"all at once", {}},
      {"a frame every 3 ms", {.pace_s = 0.003}},
      {"the end in a frame of its own, 50 ms later", {.end_apart_s = 0.05}},
      {"gzip-compressed", {.gzip = true}},
      {"frames of 1000 bytes", {.frame = 1000}},
  };
  for (const order_case& o : orders) {
    packsync::test::h2_server h2(root.str(), {"held.wav"}, o.order);
    for (const bool held_first : {true, false})
      for (std::size_t n : sizes) {
        SCOPED_TRACE(std::string(o.name) + ", " + std::to_string(n) + " bytes, the unanswered stream asked " +
                     (held_first ? "first" : "second"));
        http_client client({.ca_bundle = h2.ca_file(), .stall_timeout_s = 20});
        std::string body;
        http_client::handlers held, file;
        file.on_chunk = [&](std::string_view piece, std::uint64_t) {
          body.append(piece);
          return true;
        };
        if (held_first) client.start(1, h2.url("/soundpacklist.php?file=held.wav"), held);
        client.start(2, h2.url("/soundpacklist.php?file=" + file_name(n)), file);
        if (!held_first) client.start(1, h2.url("/soundpacklist.php?file=held.wav"), held);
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
        std::printf("[ figures  ] %s, %zu bytes, the other stream asked %s: ended after %.2f s\n", o.name, n,
                    held_first ? "first" : "second", took);
        EXPECT_TRUE(ended);
        // the slowest order sends 1 MB in 62 frames 3 ms apart
        EXPECT_LT(took, 3.0) << "the file's end waited for the other stream";
        EXPECT_EQ(body.size(), n);
        EXPECT_TRUE(body == bytes_of(n));
        client.cancel_all();
      }
  }
}

}  // namespace
