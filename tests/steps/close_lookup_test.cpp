// Close while the name of the pack server is still being looked up, which can take many seconds
// on a network whose name server has gone (tests/support/slow_lookup.c, preloaded, makes it 8 s):
// each step that talks to the server returns within a fraction of a second of Close, so the
// process and its folder lock end at once and a new start is not told the program is running.
#include <netdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/https_server.h"
#include "tests/support/scratch.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

TEST(CloseDuringALookup, EachStepReturnsAtOnce) {
  // The shim must be in place, or the test proves nothing.
  addrinfo* found = nullptr;
  const auto probe = steady::now();
  ::setenv("PACKSYNC_SLOW_LOOKUP_S", "1", 1);
  ASSERT_EQ(::getaddrinfo("probe.slow-lookup.test", "443", nullptr, &found), 0);
  ::freeaddrinfo(found);
  ASSERT_GE(steady::now() - probe, 900ms) << "tests/support/slow_lookup.c is not preloaded";
  ::setenv("PACKSYNC_SLOW_LOOKUP_S", "8", 1);

  packsync::testing::temp_folder vip{"lookup-vip"};
  const std::string url =
      "https://pack.slow-lookup.test:" + std::to_string(test::https_server::get().port()) + "/soundpacklist.php";
  struct step_case {
    const char* name;
    std::function<void(run_state&)> step;
  };
  const std::vector<step_case> steps = {
      {"the pack list", [](run_state& st) { get_files(st); }},
      {"the update pass", [](run_state& st) { update_pack(st); }},
  };
  for (const step_case& s : steps) {
    SCOPED_TRACE(s.name);
    run_state st;
    st.folder = vip.str();
    st.settings.pack_list_url = url;
    st.settings.ca_bundle = test::https_server::get().ca_file();
    st.files = {{"Zarnith/a.wav", 1.7e9, "create"}};
    auto running = std::async(std::launch::async, [&] { s.step(st); });
    std::this_thread::sleep_for(500ms);
    const auto closed = steady::now();
    close_run(st);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const double took = std::chrono::duration<double>(steady::now() - closed).count();
    std::printf("[ figures  ] %s: returned %.2f s after Close, the lookup taking 8 s\n", s.name, took);
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(st.log.empty());
    EXPECT_FALSE(st.prg.read().failed);
  }
}

}  // namespace
