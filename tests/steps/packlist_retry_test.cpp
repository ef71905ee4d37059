// The pack list when the server is away, busy, silent or blows its list up: tried again within a
// bound, a failure box in bounded time, and a list past the caps refused whole. What the player
// would see: the box (or the next stage), when, and an untouched pending-change list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/https_server.h"
#include "tests/support/sample_server.h"
#include "tests/support/scratch.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using test::reply;
using test::request_record;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

void expect_failure_box(const run_state& st) {
  const auto r = st.prg.read();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text, pack_list_failure);
  EXPECT_EQ(st.files, (change_list{{"kept", "directory", "directory"}}));
}

// A refused first try is not the end: the server that comes back a moment later gives the list.
TEST(PackListTries, AServerThatComesBackAfterARefusalGivesTheList) {
  packsync::testing::temp_folder pack{"list-pack"};
  std::filesystem::create_directories(pack.path / "Zarnith");
  std::ofstream(pack.path / "Zarnith" / "a.wav") << "a";
  test::sample_server server(pack.str());
  run_state st;
  st.settings.pack_list_url = server.url("/soundpacklist.php");
  st.settings.ca_bundle = server.ca_file();
  server.stop();
  const auto began = steady::now();
  auto step = std::async(std::launch::async, [&] { get_files(st); });
  std::this_thread::sleep_for(1500ms);
  server.start();
  ASSERT_EQ(step.wait_for(20s), std::future_status::ready);
  std::printf("[ figures  ] server back after 1.5 s: the list was in after %.1f s\n", seconds_since(began));
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_FALSE(st.files.empty());
}

// With the player's settings, a server that is down, or that takes the connection and never
// answers, or that is busy for good, ends the stage with the failure box within about 15 s.
TEST(PackListTries, AServerThatIsAwayForGoodEndsWithTheBoxWithinItsPatience) {
  const int refusing = test::free_loopback_port();
  // A socket that listens and never accepts: the connection is taken, and nothing ever answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto& server = test::https_server::get();
  server.route("/busy", reply{.status = 502});
  struct away {
    const char* name;
    std::string url;
  };
  const std::vector<away> cases = {
      {"refused", "https://127.0.0.1:" + std::to_string(refusing) + "/soundpacklist.php"},
      {"taken and never answered", "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/soundpacklist.php"},
      {"502 on every try", server.url("/busy")},
  };
  std::vector<std::future<void>> runs;
  for (const away& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c, &server] {
      SCOPED_TRACE(c.name);
      run_state st;
      st.files = {{"kept", "directory", "directory"}};
      st.settings.pack_list_url = c.url;
      st.settings.ca_bundle = server.ca_file();
      const auto began = steady::now();
      get_files(st);
      const double took = seconds_since(began);
      std::printf("[ figures  ] %s: the failure box after %.1f s\n", c.name, took);
      expect_failure_box(st);
      EXPECT_GT(took, 4.0) << "given up after one try";
      EXPECT_LT(took, 17.0);
    }));
  }
  for (auto& r : runs) r.get();
  std::size_t busy_tries = 0;
  for (const auto& r : server.requests())
    if (r.path == "/busy") ++busy_tries;
  EXPECT_GE(busy_tries, 3u);
  ::close(silent);
}

// A moment of 503 or 502 is waited out.
TEST(PackListTries, ABusyMomentIsWaitedOut) {
  auto& server = test::https_server::get();
  std::mutex lock;
  int asked = 0;
  server.route("/soundpacklist.php", [&](const request_record&) {
    std::lock_guard g(lock);
    if (++asked <= 2) return reply{.status = asked == 1 ? 503 : 502, .headers = {{"Retry-After", "1"}}};
    return reply{.body = R"([["sounds","directory"]])"};
  });
  run_state st;
  st.settings.pack_list_url = server.url("/soundpacklist.php");
  st.settings.ca_bundle = server.ca_file();
  get_files(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_EQ(st.files, (change_list{{"sounds", "directory", "directory"}}));
  EXPECT_EQ(asked, 3);
}

// Lists no pack comes near: refused whole, with the box, in bounded memory and time, and nothing
// of them reaches the pending changes (which would delete the rest of the pack).
TEST(PackListCaps, AListPastTheCapsIsRefusedWhole) {
  auto& server = test::https_server::get();
  auto entries = [](std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += i ? ",[\"a\",1]" : "[\"a\",1]";
    return list + "]";
  };
  struct cap_case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const std::vector<cap_case> cases = {
      {"as many entries as the cap", entries(pack_list_most_entries), true},
      {"one entry more", entries(pack_list_most_entries + 1), false},
      {"one entry in more spaces than the cap", "[" + std::string(pack_list_most_bytes, ' ') + "[\"a\",1]]", false},
  };
  for (const cap_case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    // compressed on the way, as a small body on the wire
    server.route("/soundpacklist.php", reply{.body = c.body, .content_length = false, .gzip = true});
    run_state st;
    st.files = {{"kept", "directory", "directory"}};
    st.settings.pack_list_url = server.url("/soundpacklist.php");
    st.settings.ca_bundle = server.ca_file();
    const auto began = steady::now();
    get_files(st);
    std::printf("[ figures  ] %s: %.1f s\n", c.name, seconds_since(began));
    if (c.accepted) {
      EXPECT_EQ(st.prg.read().value, progress::done);
      EXPECT_EQ(st.files.size(), pack_list_most_entries + 1);
    } else {
      expect_failure_box(st);
      std::size_t list_tries = 0;
      for (const auto& r : server.requests())
        if (r.path == "/soundpacklist.php") ++list_tries;
      EXPECT_EQ(list_tries, 1u) << "a list past the caps is no reason to ask again";
    }
  }
}

}  // namespace
