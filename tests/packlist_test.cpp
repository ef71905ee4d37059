// The pack list download against the real test server on 127.0.0.1.
#include "updater/packlist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/https_server.h"
#include "updater/https.h"

namespace {

using packsync::change_list;
using packsync::entry;
using packsync::progress;
using packsync::run_state;
using packsync::test::https_server;
using packsync::test::reply;

const char* const failure = "I was unable to download the current pack information. Please try again later.";
const char* const list_path = "/soundpacklist.php";

// Declared after a future of a step, it lets a stalled response go on before the future waits for
// the step, so a failed check never leaves the test waiting out the stall.
struct end_stalls_on_exit {
  ~end_stalls_on_exit() { https_server::get().end_stalls(); }
};

// A pack list of exactly `size` bytes: one file entry whose path is padded to fit.
std::string list_of_size(std::size_t size) {
  const std::string head = R"([["sounds/)";
  const std::string tail = R"(.wav",1700000000]])";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class packlist : public ::testing::Test {
 protected:
  packlist() {
    st.settings.pack_list_url = server.url(list_path);
    st.settings.ca_bundle = server.ca_file();
  }

  // Runs the step on its own thread, as the stage driver does, noting each value of prg it sees.
  std::future<std::vector<int>> start() {
    return std::async(std::launch::async, [this] {
      auto step = std::async(std::launch::async, [this] { packsync::get_files(st); });
      std::vector<int> seen{st.prg.read().value};
      const auto note = [&] {
        const auto r = st.prg.read();
        if (!r.failed && r.value != seen.back()) seen.push_back(r.value);
      };
      while (step.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) note();
      step.get();
      note();
      return seen;
    });
  }

  bool wait_for_value(int value) {
    for (int i = 0; i < 1000; ++i) {
      if (st.prg.read().value == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A fresh step against a server that answers `r` ends with the failure and no changes.
  void expect_fails_on(reply r) {
    server.route(list_path, std::move(r));
    run_state fresh;
    fresh.settings = st.settings;
    packsync::get_files(fresh);
    const auto result = fresh.prg.read();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.text, failure);
    EXPECT_TRUE(fresh.files.empty());
  }

  void expect_failed() {
    const auto r = st.prg.read();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, failure);
    EXPECT_TRUE(st.files.empty());
  }

  https_server& server = https_server::get();
  run_state st;
};

TEST(percent, whole_part_of_the_double_quotient) {
  struct row {
    double done, total;
    int expected;
  };
  for (const row& r : {row{8192, 10000, 81}, row{10000, 10000, 100}, row{29, 100, 28}, row{57, 100, 56},
                       row{12000, 10000, 120}}) {
    EXPECT_EQ(packsync::percent(r.done, r.total), r.expected) << r.done << " of " << r.total;
  }
}

TEST_F(packlist, gauge_follows_the_bytes_and_ends_done) {
  // The server holds back the last 1808 bytes, so the value after the first 8192 is seen for sure.
  server.route(list_path, reply{.body = list_of_size(10000), .stall_at = 8192, .stall = std::chrono::seconds(60)});
  auto seen = start();
  const end_stalls_on_exit guard;
  // Seen while the server holds the rest back: 8192 of 10000 bytes.
  ASSERT_TRUE(wait_for_value(81));
  server.end_stalls();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::vector<int> values = seen.get();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), progress::done);
  for (int v : values) EXPECT_TRUE(v == progress::done || v <= 100) << v;
  EXPECT_EQ(st.files, (change_list{{"sounds/" + std::string(10000 - 28, 'a') + ".wav", 1700000000.0, "create"}}));
}

TEST_F(packlist, entries_keep_the_list_order_and_get_their_kind) {
  server.route(list_path, reply{.body = R"([["sounds","directory"],["sounds/Zarnith","directory"],)"
                                        R"(["sounds/Zarnith/a.wav",1700000000.25],["Zarnith/x.mud",12],)"
                                        R"(["sounds/Odd","Directory"],["sounds/Zarnith/caf\u00e9.wav",3]])",
                                .gzip = true});
  packsync::get_files(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_EQ(st.files, (change_list{{"sounds", "directory", "directory"},
                                   {"sounds/Zarnith", "directory", "directory"},
                                   {"sounds/Zarnith/a.wav", 1700000000.25, "create"},
                                   {"Zarnith/x.mud", 12.0, "create"},
                                   {"sounds/Odd", "Directory", "create"},
                                   {"sounds/Zarnith/caf\xC3\xA9.wav", 3.0, "create"}}));
  // one plain GET of the list, and the client is left for the update pass
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, list_path);
  EXPECT_NE(st.client, nullptr);
}

TEST_F(packlist, without_content_length_the_gauge_waits_for_the_end) {
  server.route(list_path, reply{.body = list_of_size(30000), .content_length = false});
  auto seen = start();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.get(), (std::vector<int>{0, progress::done}));
  EXPECT_EQ(st.files.size(), 1u);
}

TEST_F(packlist, an_empty_array_is_an_empty_pack) {
  server.route(list_path, reply{.body = " [ ] "});
  packsync::get_files(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_TRUE(st.files.empty());
}

TEST_F(packlist, an_error_status_fails_before_the_body_counts) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    expect_fails_on(reply{.status = status, .body = R"([["sounds","directory"]])"});
  }
}

TEST_F(packlist, a_body_that_is_no_pack_list_fails) {
  const std::vector<std::string> bodies = {
      "",
      "not json",
      R"([["sounds","directory"]] [])",
      R"({"sounds":"directory"})",
      R"("sounds")",
      R"([["sounds","directory"],"x"])",
      R"([["sounds"]])",
      R"([["sounds","directory","directory"]])",
      R"([[1,"directory"]])",
      R"([["a.wav",true]])",
      R"([["a.wav",null]])",
      R"([["a.wav",{}]])",
      R"([["a.wav",[1]]])",
      "[[\"a\xFF.wav\",1]]",          // not UTF-8 at all
      "[[\"a\xC0\xAF.wav\",1]]",      // overlong "/"
      "[[\"a\xED\xA0\x80.wav\",1]]",  // a UTF-16 surrogate
      "[[\"a\xE2\x82.wav\",1]]",      // cut-off sequence
      "\xEF\xBB\xBF[]",               // byte-order mark
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    expect_fails_on(reply{.body = body});
    EXPECT_FALSE(packsync::parse_pack_list(body));
  }
}

TEST_F(packlist, a_server_with_a_certificate_from_another_ca_fails) {
  server.route(list_path, reply{.body = "[]"});
  st.settings.ca_bundle = server.other_ca_file();
  packsync::get_files(st);
  expect_failed();
}

TEST_F(packlist, close_during_a_stalled_download_ends_the_step_quietly) {
  server.route(list_path, reply{.body = list_of_size(10000), .stall_at = 4000, .stall = std::chrono::seconds(60)});
  st.files = {{"kept", "directory", "directory"}};
  auto seen = start();
  const end_stalls_on_exit guard;
  ASSERT_TRUE(wait_for_value(40));
  st.stop = 1;
  // The server would hold the rest back for a minute; the step must not wait for it.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  seen.get();
  const auto r = st.prg.read();
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.value, 40);
  EXPECT_EQ(st.files, (change_list{{"kept", "directory", "directory"}}));
}

}  // namespace
