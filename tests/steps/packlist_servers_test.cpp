// The pack list from nginx over HTTP/2, compressed by nginx as it sends it: a body without
// content-length, whose end only the end of its stream tells.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/https_server.h"
#include "tests/support/nginx.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;

// A pack list in the shape of the game's, some 7 MB for 100,000 entries.
std::string pack_list(int entries) {
  std::string list = R"([["sounds","directory"],["sounds/Zarnith","directory"])";
  char entry[128];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(entry, sizeof entry, R"(,["sounds/Zarnith/area%03d/growl_variant_%06d.wav",%.6f])", i / 1000, i,
                  1'600'000'000 + i * 0.001);
    list += entry;
  }
  return list + "]";
}

TEST(PackListOverHttp2, ACompressedListWithoutLengthEndsWithItsLastByte) {
  // nginx is one of the packages the tests install: without it this fails rather than passes unseen
  ASSERT_TRUE(test::nginx::available()) << "nginx is not installed";
  // Lists of a few sizes, so that the last TLS record holds the last DATA frame after a full
  // one or alone. libcurl 7.88 with a receive buffer of 8 KiB paused its HTTP/2 parser on a last
  // frame that did not fit beside the one before, and then waited for the end of the stream, which
  // it had already read, until the stall time-out (60 s) failed the list.
  for (const int entries : {20'000, 20'150, 20'300}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    test::nginx web({.upstream_port = test::https_server::get().port(), .gzip_list = pack_list(entries)});
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1));
      run_state st;
      st.settings.pack_list_url = web.url("/soundpacklist.php");
      st.settings.ca_bundle = web.ca_file();
      const auto start = std::chrono::steady_clock::now();
      get_files(st);
      const auto took = std::chrono::steady_clock::now() - start;
      const auto r = st.prg.read();
      ASSERT_FALSE(r.failed) << r.text;
      EXPECT_EQ(r.value, progress::done);
      EXPECT_EQ(st.files.size(), static_cast<std::size_t>(entries + 2));
      EXPECT_LT(took, 10s) << "the list arrived, but its end was not seen";
    }
    // each run: the list and the pack manifest beside it (404 here)
    const auto seen = web.requests(4);
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& r : seen) EXPECT_EQ(r.protocol, "HTTP/2.0");
  }
}

}  // namespace
