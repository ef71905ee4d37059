#pragma once
// A window over a fresh run state, with recorded stand-ins for the four worker steps and for the
// desktop's "open document", so the window and the stage driver can be tested alone.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/weakref.h>

#include "tests/support/gui.h"
#include "tests/support/scratch.h"
#include "updater/window/window.h"
#include "updater/steps/worker.h"

namespace packsync::testing {

class frame_fixture : public ::testing::Test {
 protected:
  std::shared_ptr<run_state> st = std::make_shared<run_state>();
  // How often each step was started: discovery, pack list, comparison, update.
  std::shared_ptr<std::atomic<int>[]> started{new std::atomic<int>[4] {}};
  std::vector<std::string> opened;
  bool open_succeeds = true;
  wxWeakRef<Mywin> win;

  worker_steps doubles() {
    auto count = [c = started](int i) { return [c, i](run_state&) { ++c[i]; }; };
    return {count(0), count(1), count(2), count(3), {}};
  }

  Mywin& make_window() {
    win = new Mywin(nullptr, window_title, st, doubles(), [this](const std::string& path) {
      opened.push_back(path);
      return open_succeeds;
    });
    return *win;
  }

  // The driver by hand: the timer stays off and each tick is one call.
  void tick() {
    wxTimerEvent event(win->timer);
    win->check(event);
  }

  bool gone() {
    return pump([&] { return !win; });
  }

  void TearDown() override {
    if (win) win->Destroy();
    pump([&] { return !win; });
    wait_for_workers();
  }
};

}  // namespace packsync::testing
