// The update pass while the way to the server is out for a moment: behind a proxy that answers
// 502 to CONNECT or refuses connections while the server is away, and with many files whose first
// try broke half-way waiting at once. What the player would see: no file lost; and a pass that
// keeps neither handles nor buffers for the files that wait.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/https_server.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using lines = std::vector<std::string>;
using steady = std::chrono::steady_clock;
using test::reply;
using test::request_record;

std::string sound(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 256);
  return out;
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds most) {
  const auto end = steady::now() + most;
  while (steady::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

class Waits : public ::testing::Test {
 protected:
  void make_pack(int count, std::size_t size) {
    stdfs::create_directories(pack_.path / "Zarnith");
    stdfs::create_directories(vip_.path / "Zarnith");
    for (int i = 0; i < count; ++i) {
      const std::string name = "Zarnith/s" + std::to_string(1000 + i) + ".wav";
      content_[name] = sound(size + static_cast<std::size_t>(i % 7) * 100, static_cast<unsigned>(i));
      std::ofstream(pack_.path / name, std::ios::binary) << content_[name];
      st_->files.push_back({name, 1.7e9, "create"});
    }
    st_->folder = vip_.str();
    st_->settings.pack_list_url = server_.url("/soundpacklist.php");
    st_->settings.ca_bundle = server_.ca_file();
    st_->settings.partials_folder = (vip_.path / "kept").string();
  }

  lines all_success() const {
    lines out;
    for (const auto& e : st_->files) out.push_back("Success! Update " + e.path);
    return out;
  }

  std::size_t whole_files() const {
    std::size_t whole = 0;
    for (const auto& [rel, bytes] : content_)
      if (stdfs::exists(vip_.path / rel) && fs::read_all((vip_.path / rel).string()) == bytes) ++whole;
    return whole;
  }

  test::https_server& server_ = test::https_server::get();
  packsync::testing::temp_folder pack_{"waits-pack"};
  packsync::testing::temp_folder vip_{"waits-vip"};
  std::unique_ptr<run_state> st_ = std::make_unique<run_state>();
  std::map<std::string, std::string> content_;
};

// The player's proxy carries every connection; the server goes away for 3 s in the middle of the
// pass and the proxy says so, with a 502 to each CONNECT (as squid does) or by refusing to take
// connections. Neither is the server's answer: no file is lost.
TEST_F(Waits, AnOutageBehindAProxyCostsNoFile) {
  struct outage {
    const char* name;
    test::connect_proxy::state while_down;
  };
  for (const outage& o : {outage{"502 to CONNECT", test::connect_proxy::bad_gateway},
                          outage{"the proxy refuses connections", test::connect_proxy::refusing}}) {
    SCOPED_TRACE(o.name);
    server_.reset();
    st_ = std::make_unique<run_state>();
    content_.clear();
    stdfs::remove_all(vip_.path);
    make_pack(200, 3000);
    // Counted, the tries of a file would be over within about a second, well inside the outage.
    st_->settings.retry.first_wait = 100ms;
    st_->settings.retry.longest_wait = 400ms;
    server_.serve_folder(pack_.str());
    // slow enough that the outage falls in the middle of the pass
    server_.route("/soundpacklist.php", [this](const request_record& r) {
      std::this_thread::sleep_for(10ms);
      return reply{.body = content_.at(r.file.value_or(""))};
    });
    test::connect_proxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto pass = std::async(std::launch::async, [&] { update_pack(*st_); });
    ASSERT_TRUE(wait_for([&] { return server_.requests().size() >= 40; }, 20s));
    proxy.go(o.while_down);
    std::this_thread::sleep_for(3s);
    proxy.go(test::connect_proxy::up);
    ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
    ::unsetenv("https_proxy");
    std::printf("[ figures  ] %s: %d tunnels, %d CONNECTs answered 502\n", o.name, proxy.tunnels(), proxy.refused());
    EXPECT_GT(proxy.tunnels(), 1) << "the downloads did not go through the proxy";
    if (o.while_down == test::connect_proxy::bad_gateway) {
      EXPECT_GT(proxy.refused(), 0);
    }
    EXPECT_EQ(st_->log, all_success());
    EXPECT_EQ(whole_files(), content_.size());
  }
}

// 600 files whose first try breaks half-way, with the process allowed 300 open files: those that
// wait hold no handle, so every file arrives.
TEST_F(Waits, ManyBrokenFilesWaitingHoldNoHandles) {
  make_pack(600, 20000);
  st_->settings.retry.first_wait = 20ms;
  std::mutex lock;
  std::map<std::string, int> asked;
  server_.route("/soundpacklist.php", [&](const request_record& r) {
    const std::string file = r.file.value_or("");
    int nth;
    {
      std::lock_guard g(lock);
      nth = ++asked[file];
    }
    const std::string& bytes = content_.at(file);
    // The first try breaks half-way; later ones are whole (or the rest, as the test server gives it).
    if (nth == 1) return reply{.body = bytes, .headers = {{"ETag", "\"1\""}}, .drop_at = bytes.size() / 2};
    return reply{.body = bytes, .headers = {{"ETag", "\"1\""}}};
  });
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  update_pack(*st_);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(st_->log, all_success());
  EXPECT_EQ(whole_files(), content_.size());
  std::size_t resumed = 0;
  for (const auto& r : server_.requests())
    if (!r.range.empty()) ++resumed;
  EXPECT_GT(resumed, 500u) << "the broken files were fetched again whole";
}

}  // namespace
