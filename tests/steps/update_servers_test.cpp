// The update pass against real servers: nginx speaking HTTP/2 in front of the test server, and the
// test server alone, which speaks only HTTP/1.1. What the player would see (the folder, the log)
// and what the server would see (connections, streams at once, requests per file).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/nginx.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Bytes a text-mode write or a cut-off transfer would spoil.
std::string sound_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 256);
  return out.replace(0, 4, "\r\n\x1a\0");
}

// A pack of `folders` folders below sounds/Zarnith with `files` files each, served by the test
// server: the pack list, and each file after holding back its second half for `hold`, so that
// many transfers are under way at once. `fault` may change the answer for a file.
class Pack : public ::testing::Test {
 protected:
  void make_pack(int folders, int files) {
    pack_ = {{"sounds", directory_stamp, "directory"}, {"sounds/Zarnith", directory_stamp, "directory"}};
    std::string list = R"([["sounds","directory"],["sounds/Zarnith","directory"])";
    unsigned seed = 0;
    for (int f = 0; f < folders; ++f) {
      const std::string folder = "sounds/Zarnith/f" + std::to_string(f);
      pack_.push_back({folder, directory_stamp, "directory"});
      list += R"(,[")" + folder + R"(","directory"])";
      for (int i = 0; i < files; ++i, ++seed) {
        const std::string path = folder + "/s" + std::to_string(i) + ".wav";
        content_[path] = sound_bytes(500 + (seed * 7919) % 40000, seed);
        pack_.push_back({path, 1.7e9, "create"});
        list += R"(,[")" + path + R"(",1700000000])";
      }
    }
    list += "]";
    server_.route("/soundpacklist.php", [this, list](const test::request_record& r) {
      if (!r.file) return test::reply{.body = list};
      int n;
      {
        std::lock_guard g(lock_);
        n = ++asked_[*r.file];
      }
      auto it = content_.find(*r.file);
      if (it == content_.end()) return test::reply{.status = 404};
      test::reply answer{.body = it->second, .stall_at = it->second.size() / 2, .stall = hold_};
      if (fault_) fault_(*r.file, n, answer);
      return answer;
    });
  }

  // Every line a whole pass over the pack writes, in list order.
  lines all_success() const {
    lines out;
    for (const auto& e : pack_) {
      if (e.kind == "directory") {
        if (e.path != "sounds") out.push_back("Success! Create directory " + e.path);
      } else {
        out.push_back("Success! Update " + e.path);
      }
    }
    return out;
  }

  void expect_pack_in_place() const {
    for (const auto& [path, bytes] : content_) {
      ASSERT_EQ(fs::read_all((vip_.path / path).string()), bytes) << path;
    }
    EXPECT_EQ(names_below(), content_.size());
  }

  // How many files there are in the VIPMud folder (a replacement left behind would count).
  std::size_t names_below() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(vip_.path)) n += e.is_regular_file();
    return n;
  }

  std::map<std::string, int> asked() const {
    std::lock_guard g(lock_);
    return asked_;
  }

  void use(const std::string& list_url, const std::string& ca) {
    st_->settings.pack_list_url = list_url;
    st_->settings.ca_bundle = ca;
    st_->settings.partials_folder = (vip_.path / "kept").string();
    st_->folder = vip_.str();
    // Behind nginx, every stream is a new connection to the test server, which takes new ones only
    // slowly (a listen backlog of 5): a hundred at once, after a break, would wait on the kernel's
    // retransmissions for many seconds.
    st_->settings.transfers_in_flight = 24;
    // tries again sooner than a player's run, so that a file tried five times costs little time
    st_->settings.retry.first_wait = 100ms;
    // "sounds" is there already, as in a player's VIPMud folder
    stdfs::create_directories(vip_.path / "sounds");
  }

  // The pack list and the update pass, as a run does them.
  void run_both() {
    get_files(*st_);
    ASSERT_EQ(st_->prg.read().value, progress::done);
    ASSERT_EQ(st_->files, pack_);
    update_pack(*st_);
    EXPECT_EQ(st_->prg.read().value, progress::done);
  }

  // A whole run in which the download of `victim` breaks off a third of the way in, once: it is
  // asked for again, and every file, that one too, arrives whole with its success line.
  void run_with_one_broken_download(const std::string& victim) {
    fault_ = [victim](const std::string& file, int nth, test::reply& r) {
      if (file == victim && nth == 1) r.drop_at = r.body.size() / 3;
    };
    run_both();
    EXPECT_EQ(st_->log, all_success());
    expect_pack_in_place();
    for (const auto& [file, n] : asked()) EXPECT_EQ(n, file == victim ? 2 : 1) << file;
  }

  test::https_server& server_ = test::https_server::get();
  packsync::testing::temp_folder vip_{"servers"};
  std::unique_ptr<run_state> st_ = std::make_unique<run_state>();
  change_list pack_;
  std::map<std::string, std::string> content_;
  std::chrono::milliseconds hold_{20};
  std::function<void(const std::string& file, int nth, test::reply&)> fault_;
  mutable std::mutex lock_;
  std::map<std::string, int> asked_;
};

class BehindNginx : public Pack {
 protected:
  void SetUp() override {
    // nginx is one of the packages the tests install: without it they fail rather than pass unseen
    ASSERT_TRUE(test::nginx::available()) << "nginx is not installed";
  }
  std::set<long> connections(const std::vector<test::nginx_request>& seen) const {
    std::set<long> out;
    for (const auto& r : seen) out.insert(r.connection);
    return out;
  }
  // The most requests under way at once on any one connection.
  int most_on_a_connection(const std::vector<test::nginx_request>& seen) const {
    std::map<long, std::vector<test::nginx_request>> by;
    for (const auto& r : seen) by[r.connection].push_back(r);
    int most = 0;
    for (const auto& [c, on_it] : by) most = std::max(most, test::most_at_once(on_it));
    return most;
  }
};
class OverHttp2 : public BehindNginx {};
class OverHttp11 : public BehindNginx {};

// A whole run against a web server without HTTP/2: the pack list, the manifest asked for beside
// it (this host has none: 404) and every file share the four connections, so the host sees four
// TLS handshakes at most in all, for a small update as for a large one.
TEST_F(OverHttp11, AWholeRunOpensAtMostFourConnections) {
  for (const int files : {8, 160}) {
    SCOPED_TRACE(std::to_string(files) + " files");
    test::nginx web({.upstream_port = server_.port(), .http2 = false});
    st_ = std::make_unique<run_state>();
    asked_.clear();
    stdfs::remove_all(vip_.path);
    use(web.url("/soundpacklist.php"), web.ca_file());
    make_pack(files / 8, 8);
    // as a web server's own error page, the 404 has a body
    server_.route("/soundpacklist.manifest", {.status = 404, .body = "<html><body>404 Not Found</body></html>"});
    run_both();
    EXPECT_EQ(st_->log, all_success());
    expect_pack_in_place();
    const auto seen = web.requests(2 + content_.size());
    EXPECT_EQ(seen.size(), 2 + content_.size());
    for (const auto& r : seen) EXPECT_EQ(r.protocol, "HTTP/1.1");
    EXPECT_LE(connections(seen).size(), 4u);
  }
}

TEST_F(OverHttp2, WholePassOverOneConnectionWithManyStreamsAtOnce) {
  // Our own number in flight, and the server's announced limit, each the tighter one in turn; and
  // a client that has not fetched the list first, so it does not yet know the server's protocol.
  const struct {
    long ours;
    int servers;
    int most;
    bool list_first;
  } cases[] = {{16, 128, 16, true}, {100, 8, 8, true}, {24, 128, 24, false}, {default_transfers_in_flight, 10, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ours) + " in flight, the server takes " + std::to_string(c.servers) +
                 (c.list_first ? "" : ", without the list"));
    test::nginx web({.upstream_port = server_.port(), .max_streams = c.servers});
    st_ = std::make_unique<run_state>();
    asked_.clear();
    stdfs::remove_all(vip_.path);
    use(web.url("/soundpacklist.php"), web.ca_file());
    st_->settings.transfers_in_flight = c.ours;
    make_pack(4, 40);

    if (c.list_first) {
      run_both();
    } else {
      st_->files = pack_;
      update_pack(*st_);
    }
    EXPECT_EQ(st_->log, all_success());
    expect_pack_in_place();

    // the list and the pack manifest beside it (404 here), then every file
    const std::size_t requests = 2 * c.list_first + content_.size();
    const auto seen = web.requests(requests);
    EXPECT_EQ(seen.size(), requests);
    // Where the server's streams are fewer than ours, the pass may open more connections (a
    // later test says when); ours alone never need more than one.
    if (c.ours <= c.servers) {
      EXPECT_EQ(connections(seen).size(), 1u);
    } else {
      EXPECT_LE(connections(seen).size(), 4u);
    }
    for (const auto& r : seen) EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_LE(most_on_a_connection(seen), c.most);
    // more than an HTTP/1.1 client with its four connections could have
    EXPECT_GT(test::most_at_once(seen), 4);
  }
}

// A server that takes only 10 streams on a connection: a second connection, or a few, when many
// files wait for a stream and each of them spends most of its time waiting for its answer (as
// over a long link, here a server that thinks before each answer); one connection when the files
// fit its streams, and when the streams spend their time receiving, which is what a full link
// looks like. Never more than 10 at once on any of them.
TEST_F(OverHttp2, MoreConnectionsOnlyWhenManyFilesWaitAndTheLinkIsNotFull) {
  const struct {
    const char* what;
    int folders;
    std::chrono::milliseconds before_head, hold;
    bool more;
  } cases[] = {{"many files, each answer late", 4, 40ms, 0ms, true},
               {"as many files as two rounds of streams", 2, 40ms, 0ms, false},
               {"many files, each slow to arrive", 4, 0ms, 100ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::nginx web({.upstream_port = server_.port(), .max_streams = 10});
    st_ = std::make_unique<run_state>();
    asked_.clear();
    stdfs::remove_all(vip_.path);
    use(web.url("/soundpacklist.php"), web.ca_file());
    st_->settings.transfers_in_flight = default_transfers_in_flight;
    hold_ = c.hold;
    fault_ = [&](const std::string&, int, test::reply& r) {
      std::this_thread::sleep_for(c.before_head);
      if (c.hold == 0ms) r.stall_at.reset();
    };
    content_.clear();
    make_pack(c.folders, c.folders == 2 ? 10 : 40);
    run_both();
    EXPECT_EQ(st_->log, all_success());
    expect_pack_in_place();
    const auto seen = web.requests(2 + content_.size());
    EXPECT_LE(most_on_a_connection(seen), 10);
    if (c.more) {
      EXPECT_GT(connections(seen).size(), 1u);
      EXPECT_LE(connections(seen).size(), 4u);
    } else {
      EXPECT_EQ(connections(seen).size(), 1u);
    }
  }
  hold_ = 20ms;
  fault_ = nullptr;
}

TEST_F(OverHttp2, AStreamResetOnceIsTriedAgainAndNothingElseFails) {
  test::nginx web({.upstream_port = server_.port()});
  use(web.url("/soundpacklist.php"), web.ca_file());
  make_pack(2, 30);
  // The test server drops the connection in the middle of the body; nginx, having announced the
  // length, can only reset the stream.
  run_with_one_broken_download("sounds/Zarnith/f1/s7.wav");
  EXPECT_EQ(connections(web.requests(2 + content_.size())).size(), 1u);
}

TEST_F(OverHttp2, AFileTheServerAlwaysResetsFailsAloneAfterItsCountedTries) {
  const std::string victim = "sounds/Zarnith/f0/s3.wav";
  test::nginx web({.upstream_port = server_.port(), .refuse_file = "sounds%2FZarnith%2Ff0%2Fs3.wav"});
  use(web.url("/soundpacklist.php"), web.ca_file());
  make_pack(2, 30);
  run_both();
  lines expected = all_success();
  for (auto& l : expected)
    if (l == "Success! Update " + victim) l = "Error! Couldn't update " + victim;
  EXPECT_EQ(st_->log, expected);
  content_.erase(victim);
  expect_pack_in_place();
  int tries = 0;
  for (const auto& r : web.requests(content_.size() + 3)) tries += r.file == "sounds%2FZarnith%2Ff0%2Fs3.wav";
  // libcurl itself sends a request again, over a new connection, when the one it went out on
  // turned out closed before any answer: that is no try of ours, and happens now and then.
  EXPECT_GE(tries, st_->settings.retry.counted_tries);
  EXPECT_LE(tries, st_->settings.retry.counted_tries + 2);
}

TEST_F(OverHttp2, WhenTheConnectionBreaksEveryFileOnItIsTriedAgainOnce) {
  test::nginx web({.upstream_port = server_.port()});
  use(web.url("/soundpacklist.php"), web.ca_file());
  make_pack(4, 40);
  // Half-way through, with many streams under way, the web server's worker dies.
  std::atomic<bool> killed = false;
  fault_ = [&](const std::string&, int, test::reply&) {
    if (asked().size() >= 60 && !killed.exchange(true)) web.kill_worker();
  };
  run_both();
  ASSERT_TRUE(killed);
  EXPECT_EQ(st_->log, all_success());
  expect_pack_in_place();
  int again = 0;
  for (const auto& [file, n] : asked()) {
    EXPECT_LE(n, 2) << file;
    again += n == 2;
  }
  // the streams that were under way when it broke
  EXPECT_GT(again, 1);
}

TEST_F(OverHttp2, CloseEndsEveryTransferAtOnceAndLeavesTheOldFiles) {
  test::nginx web({.upstream_port = server_.port()});
  use(web.url("/soundpacklist.php"), web.ca_file());
  make_pack(2, 40);
  get_files(*st_);
  ASSERT_EQ(st_->prg.read().value, progress::done);
  // Some files are there already, older; every file after the first ten stalls half-way.
  stdfs::create_directories(vip_.path / "sounds/Zarnith/f1");
  std::map<std::string, std::string> old;
  for (auto& e : st_->files) {
    if (e.kind != "create" || e.path.find("/f1/") == std::string::npos) continue;
    e.kind = "update";
    old[e.path] = "old " + e.path;
    std::ofstream(vip_.path / e.path, std::ios::binary) << old[e.path];
  }
  std::atomic<int> answered = 0;
  fault_ = [&](const std::string&, int, test::reply& r) {
    if (++answered > 10) r.stall = 60s;
  };
  auto pass = std::async(std::launch::async, [&] { update_pack(*st_); });
  // ten files done, and the stalled ones under way
  while (answered < 30 && pass.wait_for(10ms) != std::future_status::ready) {
  }
  st_->stop = 1;
  const bool ended = pass.wait_for(5s) == std::future_status::ready;
  server_.end_stalls();
  ASSERT_TRUE(ended) << "the pass went on after Close";
  pass.get();
  EXPECT_NE(st_->prg.read().value, progress::done);

  // Each file is either whole and new or exactly as it was (or still missing), every success line
  // stands for a whole new file, and nothing else (no replacement) is there.
  std::size_t expected_files = 0, renewed = 0;
  std::set<std::string> whole;
  for (const auto& [path, bytes] : content_) {
    const stdfs::path at = vip_.path / path;
    if (!stdfs::exists(at)) {
      EXPECT_FALSE(old.contains(path)) << path;
      continue;
    }
    ++expected_files;
    const std::string now = fs::read_all(at.string());
    if (now == bytes) {
      whole.insert(path);
      ++renewed;
    } else {
      EXPECT_EQ(now, old[path]) << path;
    }
  }
  for (const auto& l : st_->log) {
    if (l.starts_with("Success! Update ")) {
      EXPECT_TRUE(whole.contains(l.substr(16))) << l;
    } else {
      EXPECT_TRUE(l.starts_with("Success! Create directory ")) << l;
    }
  }
  EXPECT_LT(renewed, content_.size());
  EXPECT_EQ(names_below(), expected_files);
  // and nothing changes afterwards
  const auto log = st_->log;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(st_->log, log);
  EXPECT_EQ(names_below(), expected_files);
}

// A download that breaks asks only for the rest, of the version it began (If-Range), and appends
// it to the same replacement: the file arrives whole, also after two breaks, and little more than
// its own size crosses the link. Over HTTP/2 through nginx and over HTTP/1.1 from the test server,
// both of which honour ranges.
TEST_F(OverHttp2, ABrokenDownloadAsksOnlyForTheRest) {
  const std::string victim = "sounds/Zarnith/f0/s3.wav";
  const std::size_t size = 600000;
  for (const bool via_nginx : {true, false}) {
    for (const int breaks : {1, 2}) {
      SCOPED_TRACE(std::string(via_nginx ? "nginx" : "test server") + ", " + std::to_string(breaks) + " breaks");
      std::optional<test::nginx> web;
      st_ = std::make_unique<run_state>();
      asked_.clear();
      server_.reset();
      stdfs::remove_all(vip_.path);
      if (via_nginx) {
        web.emplace(test::nginx_options{.upstream_port = server_.port()});
        use(web->url("/soundpacklist.php"), web->ca_file());
      } else {
        use(server_.url("/soundpacklist.php"), server_.ca_file());
      }
      make_pack(2, 10);
      content_[victim] = sound_bytes(size, 77);
      const std::size_t drops[] = {150000, 400000};
      fault_ = [&](const std::string& file, int nth, test::reply& r) {
        if (file != victim) return;
        r.headers = {{"ETag", "\"v1\""}};
        if (nth <= breaks) r.drop_at = drops[nth - 1];
      };
      run_both();
      EXPECT_EQ(st_->log, all_success());
      expect_pack_in_place();

      std::vector<test::request_record> tries;
      for (const auto& r : server_.requests())
        if (r.file == victim) tries.push_back(r);
      ASSERT_EQ(tries.size(), static_cast<std::size_t>(breaks + 1));
      EXPECT_EQ(tries[0].range, "");
      std::size_t from = 0, on_link = 0;
      for (int k = 1; k <= breaks; ++k) {
        const std::string& range = tries[k].range;
        ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
        const std::size_t at = std::stoul(range.substr(6));
        EXPECT_GT(at, from);
        EXPECT_LE(at, drops[k - 1]);
        EXPECT_EQ(tries[k].if_range, "\"v1\"");
        on_link += drops[k - 1] - from;
        from = at;
      }
      on_link += size - from;
      // what the server sent for the file, against its size
      EXPECT_LT(static_cast<double>(on_link), 1.1 * static_cast<double>(size));
    }
  }
}

// The file changes on the server between two tries: the second answer is the whole new version,
// not the rest of the old one, and the file holds exactly the new one.
TEST_F(Pack, ANewVersionBetweenTwoTriesIsFetchedWholeAndNeverMixed) {
  use(server_.url("/soundpacklist.php"), server_.ca_file());
  const std::string victim = "sounds/Zarnith/f0/s3.wav";
  make_pack(1, 8);
  content_[victim] = sound_bytes(300000, 5);
  const std::string newer = sound_bytes(280000, 6);
  std::vector<std::string> if_ranges;
  fault_ = [&](const std::string& file, int nth, test::reply& r) {
    if (file != victim) return;
    if (nth == 1) {
      r.headers = {{"ETag", "\"v1\""}};
      r.drop_at = 100000;
      return;
    }
    // A server that honours If-Range answers a request for the rest of another version with the
    // whole of its own, 200.
    r.body = newer;
    r.headers = {{"ETag", "\"v2\""}};
    r.stall_at.reset();
  };
  run_both();
  EXPECT_EQ(st_->log, all_success());
  content_[victim] = newer;
  expect_pack_in_place();
  std::vector<test::request_record> tries;
  for (const auto& r : server_.requests())
    if (r.file == victim) tries.push_back(r);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_TRUE(tries[1].range.starts_with("bytes=")) << tries[1].range;
  EXPECT_EQ(tries[1].if_range, "\"v1\"");
}

TEST_F(Pack, OverHttp11AtMostFourConnectionsAndADroppedOneIsTriedAgain) {
  use(server_.url("/soundpacklist.php"), server_.ca_file());
  make_pack(3, 20);
  run_with_one_broken_download("sounds/Zarnith/f2/s4.wav");
  // One connection per transfer at a time: four, and a fifth after the dropped one.
  EXPECT_GE(server_.connections(), 2);
  EXPECT_LE(server_.connections(), 5);
}

}  // namespace
