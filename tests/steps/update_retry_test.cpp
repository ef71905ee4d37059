// The update pass when the network or the server misbehaves: the sample pack server restarted or
// gone for a while mid-pass, a server that never comes back, files behind several redirects, a
// route that goes dead after the pack list, a busy server, and Close while an answer is on its way.
// What the player would see: the log, the files, how long the pass takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/sample_server.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using lines = std::vector<std::string>;
using steady = std::chrono::steady_clock;

std::string sound_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 256);
  return out.replace(0, 4, "\r\n\x1a\0");
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds most) {
  const auto end = steady::now() + most;
  while (steady::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// A pack of `count` files in the folder Zarnith, on disk for the sample server and as the
// entries and lines of a fresh install.
class Outage : public ::testing::Test {
 protected:
  void make_pack(int count) {
    stdfs::create_directories(pack_.path / "Zarnith");
    entries_ = {{"Zarnith", directory_stamp, "directory"}};
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Zarnith/s%03d.wav", i);
      content_[name] = sound_bytes(2000 + (i * 7919) % 30000, static_cast<unsigned>(i));
      std::ofstream(pack_.path / name, std::ios::binary) << content_[name];
      entries_.push_back({name, 1.7e9, "create"});
    }
    st_->folder = vip_.str();
  }

  void use(const std::string& list_url, const std::string& ca) {
    st_->settings.pack_list_url = list_url;
    st_->settings.ca_bundle = ca;
    st_->settings.partials_folder = (vip_.path / "kept").string();
  }

  lines all_success() const {
    lines out{"Success! Create directory Zarnith"};
    for (const auto& [path, bytes] : content_) out.push_back("Success! Update " + path);
    return out;
  }

  // Each file is whole and new, or missing; nothing else (no replacement) is in the folder.
  std::size_t whole_files() const {
    std::size_t whole = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(vip_.path)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = stdfs::relative(e.path(), vip_.path).generic_string();
      auto it = content_.find(rel);
      EXPECT_NE(it, content_.end()) << "left behind: " << rel;
      if (it != content_.end() && fs::read_all(e.path().string()) == it->second) ++whole;
    }
    return whole;
  }

  packsync::testing::temp_folder pack_{"retry-pack"};
  packsync::testing::temp_folder vip_{"retry-vip"};
  std::unique_ptr<run_state> st_ = std::make_unique<run_state>();
  change_list entries_;
  std::map<std::string, std::string> content_;
};

// The server goes away in the middle of the pass and comes back: with the player's settings, no
// file is lost, and the pass does not give up.
TEST_F(Outage, ARestartOrTwentySecondsDownCostNoFile) {
  for (const auto down : {2s, 20s}) {
    SCOPED_TRACE(std::to_string(down.count()) + " s down");
    st_ = std::make_unique<run_state>();
    stdfs::remove_all(vip_.path);
    stdfs::create_directories(vip_.path);
    content_.clear();
    make_pack(80);
    test::sample_server server(pack_.str(), {.file_delay = 0.05});
    use(server.url("/soundpacklist.php"), server.ca_file());
    get_files(*st_);
    ASSERT_EQ(st_->prg.read().value, progress::done);
    ASSERT_EQ(st_->files.size(), entries_.size());

    const auto began = steady::now();
    auto pass = std::async(std::launch::async, [&] { update_pack(*st_); });
    ASSERT_TRUE(wait_for([&] { return server.files_asked() >= 20; }, 20s));
    server.stop();
    std::this_thread::sleep_for(down);
    server.start();
    ASSERT_EQ(pass.wait_for(90s), std::future_status::ready);
    std::printf("[ figures  ] %lld s down: the pass took %.1f s\n", static_cast<long long>(down.count()),
                std::chrono::duration<double>(steady::now() - began).count());
    EXPECT_EQ(st_->prg.read().value, progress::done);
    EXPECT_EQ(st_->log, all_success());
    EXPECT_EQ(whole_files(), content_.size());
  }
}

// The sample server sends Last-Modified but ignores Range, as a plain PHP script does: the
// request for the rest gets the whole file (200), which starts the replacement over, and the file
// is installed whole.
TEST_F(Outage, ABrokenDownloadFromAServerThatIgnoresRangesStartsOver) {
  make_pack(10);
  const std::string victim = "Zarnith/s005.wav";
  content_[victim] = sound_bytes(600000, 55);
  std::ofstream(pack_.path / victim, std::ios::binary | std::ios::trunc) << content_[victim];
  // Its Last-Modified (the file's time) lies well before the server's Date, so it names one version.
  stdfs::last_write_time(pack_.path / victim, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  test::sample_server server(pack_.str(), {.drop_once = victim});
  use(server.url("/soundpacklist.php"), server.ca_file());
  st_->settings.retry.first_wait = 100ms;
  get_files(*st_);
  ASSERT_EQ(st_->prg.read().value, progress::done);
  update_pack(*st_);
  EXPECT_EQ(st_->log, all_success());
  EXPECT_EQ(whole_files(), content_.size());
  std::vector<std::string> tries;
  for (const std::string& r : server.requests())
    if (r.find("\"file\": \"" + victim + "\"") != std::string::npos) tries.push_back(r);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_NE(tries[0].find("\"range\": null"), std::string::npos) << tries[0];
  EXPECT_NE(tries[1].find("\"range\": \"bytes="), std::string::npos) << tries[1];
}

// A server that never comes back: once it has sent nothing for the silence limit, every file still
// waiting fails at once with its line, and the pass ends.
TEST_F(Outage, AServerThatNeverComesBackEndsThePassInBoundedTime) {
  make_pack(60);
  test::sample_server server(pack_.str(), {.file_delay = 0.05});
  use(server.url("/soundpacklist.php"), server.ca_file());
  st_->settings.retry.silence_limit = 3s;
  get_files(*st_);
  ASSERT_EQ(st_->prg.read().value, progress::done);

  auto pass = std::async(std::launch::async, [&] { update_pack(*st_); });
  ASSERT_TRUE(wait_for([&] { return server.files_asked() >= 15; }, 20s));
  server.stop();
  const auto gone = steady::now();
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);
  const auto took = steady::now() - gone;
  std::printf("[ figures  ] the pass ended %.1f s after the server went\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 3s + 4s) << "the pass went on long after the silence limit";
  EXPECT_EQ(st_->prg.read().value, progress::done);

  ASSERT_EQ(st_->log.size(), entries_.size());
  std::size_t installed = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string& path = entries_[i].path;
    const std::string& line = st_->log[i];
    if (i == 0) {
      EXPECT_EQ(line, "Success! Create directory Zarnith");
      continue;
    }
    ASSERT_TRUE(line == "Success! Update " + path || line == "Error! Couldn't update " + path) << line;
    if (line.starts_with("Success!")) {
      ++installed;
      EXPECT_EQ(fs::read_all((vip_.path / path).string()), content_[path]);
    } else {
      EXPECT_FALSE(stdfs::exists(vip_.path / path)) << path;
    }
  }
  EXPECT_GT(installed, 0u);
  EXPECT_LT(installed, content_.size());
  EXPECT_EQ(whole_files(), installed);
}

// A listening socket that never accepts: every connection attempt hangs until its time-out. The
// attempts run side by side, and the silence limit ends the pass, rather than one time-out after
// another for each file.
TEST_F(Outage, ADeadRouteAfterTheListFailsEveryFileInBoundedTime) {
  make_pack(200);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  use("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/soundpacklist.php", test::https_server::get().ca_file());
  st_->settings.connect_timeout_s = 1;
  st_->settings.retry.silence_limit = 3s;
  st_->files = entries_;

  const auto began = steady::now();
  update_pack(*st_);
  const auto took = steady::now() - began;
  ::close(fd);
  std::printf("[ figures  ] dead route, 200 files: the pass took %.1f s\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 3s + 1s + 3s);
  EXPECT_EQ(st_->prg.read().value, progress::done);
  lines expected{"Success! Create directory Zarnith"};
  for (const auto& [path, bytes] : content_) expected.push_back("Error! Couldn't update " + path);
  EXPECT_EQ(st_->log, expected);
  EXPECT_EQ(whole_files(), 0u);
}

// The game's host hands its files to another host: a chain of redirects is one try of the file.
TEST_F(Outage, FilesBehindTwoOrThreeRedirectsArrive) {
  auto& server = test::https_server::get();
  make_pack(30);
  use(server.url("/soundpacklist.php"), server.ca_file());
  for (const int hops : {2, 3}) {
    SCOPED_TRACE(std::to_string(hops) + " hops");
    server.reset();
    st_->log.clear();
    stdfs::remove_all(vip_.path);
    stdfs::create_directories(vip_.path);
    // /soundpacklist.php?file=X -> /hop1?file=X -> ... -> /cdn?file=X, which has the file
    auto next = [&](int k) {
      return [&server, k, hops](const test::request_record& r) {
        const std::string query = r.target.substr(r.target.find('?'));
        const std::string to = k + 1 < hops ? "/hop" + std::to_string(k + 1) : "/cdn";
        return test::reply{.status = 302, .headers = {{"Location", server.url(to + query)}}};
      };
    };
    server.route("/soundpacklist.php", next(0));
    for (int k = 1; k < hops; ++k) server.route("/hop" + std::to_string(k), next(k));
    server.route("/cdn", [this](const test::request_record& r) {
      return test::reply{.body = content_.at(r.file.value_or(""))};
    });
    st_->files = entries_;
    update_pack(*st_);
    EXPECT_EQ(st_->log, all_success());
    EXPECT_EQ(whole_files(), content_.size());
    std::map<std::string, int> asked;
    for (const auto& r : server.requests()) ++asked[r.path + " " + r.file.value_or("")];
    for (const auto& [path, bytes] : content_) {
      EXPECT_EQ(asked["/soundpacklist.php " + path], 1) << path;
      EXPECT_EQ(asked["/cdn " + path], 1) << path;
    }
  }
}

// 503 and 429 are tried again after their Retry-After, within a bound; other statuses are not.
TEST_F(Outage, ABusyServerIsAskedAgainAfterItsRetryAfter) {
  auto& server = test::https_server::get();
  make_pack(3);
  use(server.url("/soundpacklist.php"), server.ca_file());
  st_->settings.retry.first_wait = 100ms;
  st_->settings.retry.longest_retry_after = 1500ms;
  std::mutex lock;
  std::map<std::string, std::vector<steady::time_point>> seen;
  // s000: 503 with Retry-After 1 once; s001: 429 with a Retry-After far beyond the bound once;
  // s002: 404, never asked again.
  server.route("/soundpacklist.php", [&](const test::request_record& r) {
    const std::string file = r.file.value_or("");
    std::size_t nth;
    {
      std::lock_guard g(lock);
      seen[file].push_back(steady::now());
      nth = seen[file].size();
    }
    if (file == "Zarnith/s000.wav" && nth == 1) return test::reply{.status = 503, .headers = {{"Retry-After", "1"}}};
    if (file == "Zarnith/s001.wav" && nth == 1) return test::reply{.status = 429, .headers = {{"Retry-After", "86000"}}};
    if (file == "Zarnith/s002.wav") return test::reply{.status = 404};
    return test::reply{.body = content_.at(file)};
  });
  st_->files = entries_;
  const auto began = steady::now();
  update_pack(*st_);
  EXPECT_LT(steady::now() - began, 5s);
  EXPECT_EQ(st_->log, (lines{"Success! Create directory Zarnith", "Success! Update Zarnith/s000.wav",
                            "Success! Update Zarnith/s001.wav", "Error! Couldn't update Zarnith/s002.wav"}));
  ASSERT_EQ(seen["Zarnith/s000.wav"].size(), 2u);
  EXPECT_GE(seen["Zarnith/s000.wav"][1] - seen["Zarnith/s000.wav"][0], 950ms);
  ASSERT_EQ(seen["Zarnith/s001.wav"].size(), 2u);
  EXPECT_GE(seen["Zarnith/s001.wav"][1] - seen["Zarnith/s001.wav"][0], 1400ms);
  EXPECT_LT(seen["Zarnith/s001.wav"][1] - seen["Zarnith/s001.wav"][0], 3s);
  EXPECT_EQ(seen["Zarnith/s002.wav"].size(), 1u);
}

// Close while the answer is on its way: the answer arrives after stop, and nothing of it is
// committed, no line is written and the pass does not report itself done.
TEST_F(Outage, AnAnswerThatArrivesAfterCloseChangesNothing) {
  auto& server = test::https_server::get();
  make_pack(4);
  use(server.url("/soundpacklist.php"), server.ca_file());
  // The server may still be answering a request of the last round when the test has ended: what
  // its route touches outlives the fixture, and the stop flag is let go before the fixture goes.
  struct late {
    std::mutex lock;
    std::atomic<int>* stop = nullptr;
    std::map<std::string, std::string> content;
  };
  const auto shared = std::make_shared<late>();
  shared->stop = &st_->stop;
  shared->content = content_;
  // It used to slip through in some runs only, so it is tried a few times.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    st_->stop = 0;
    st_->log.clear();
    st_->prg.set(0);
    stdfs::remove_all(vip_.path);
    stdfs::create_directories(vip_.path / "Zarnith");
    for (const auto& [path, bytes] : content_) std::ofstream(vip_.path / path, std::ios::binary) << "old";
    server.route("/soundpacklist.php", [shared](const test::request_record& r) {
      std::lock_guard<std::mutex> hold(shared->lock);
      if (shared->stop) *shared->stop = 1;
      return test::reply{.body = shared->content.at(r.file.value_or(""))};
    });
    st_->files = {};
    for (const auto& [path, bytes] : content_) st_->files.push_back({path, 1.7e9, "update"});
    update_pack(*st_);
    EXPECT_NE(st_->prg.read().value, progress::done);
    EXPECT_EQ(st_->log, lines{});
    for (const auto& [path, bytes] : content_) EXPECT_EQ(fs::read_all((vip_.path / path).string()), "old") << path;
    EXPECT_EQ(std::distance(stdfs::directory_iterator(vip_.path / "Zarnith"), stdfs::directory_iterator()),
              static_cast<long>(content_.size()))
        << "a replacement was left behind";
  }
  std::lock_guard<std::mutex> hold(shared->lock);
  shared->stop = nullptr;
}

// Close at any moment of the pass: once Close has returned, nothing more changes, not even a
// change that was under way (it is done before Close returns, or not at all).
TEST_F(Outage, NothingChangesAfterCloseHasReturned) {
  auto& server = test::https_server::get();
  make_pack(40);
  use(server.url("/soundpacklist.php"), server.ca_file());
  server.serve_folder(pack_.str());
  // What the player has: the files and folders, not the pass's own temporary files (which it
  // removes as it ends).
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(vip_.path)) {
      if (fs::replacement::is_temporary_name(e.path().filename().string())) continue;
      out[e.path().string()] = e.is_regular_file() ? fs::read_all(e.path().string()) : "dir";
    }
    return out;
  };
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    st_ = std::make_unique<run_state>();
    use(server.url("/soundpacklist.php"), server.ca_file());
    st_->folder = vip_.str();
    stdfs::remove_all(vip_.path);
    stdfs::create_directories(vip_.path);
    st_->files = entries_;
    auto pass = std::async(std::launch::async, [&] { update_pack(*st_); });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    close_run(*st_);
    const auto files_then = snapshot();
    const auto lines_then = st_->log.size();
    const auto prg_then = st_->prg.read().value;
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(snapshot(), files_then);
    EXPECT_EQ(st_->log.size(), lines_then);
    EXPECT_EQ(st_->prg.read().value, prg_then);
    for (const auto& e : stdfs::recursive_directory_iterator(vip_.path))
      EXPECT_FALSE(fs::replacement::is_temporary_name(e.path().filename().string())) << "left behind: " << e.path();
  }
}

}  // namespace
