#pragma once
// The bodies of the four worker steps, as plain functions over the run's state. The window runs
// them on worker threads; tests call them directly or swap in their own.
#include <functional>

#include "updater/steps/state.h"

namespace packsync {
struct self_update_state;
}

namespace packsync {

struct worker_steps {
  std::function<void(run_state&)> find_folder;
  std::function<void(run_state&)> get_files;
  std::function<void(run_state&)> load_local;
  std::function<void(run_state&)> update_pack;
  // Starts a step's thread; empty: start_worker. Tests put a failing start here.
  std::function<void(std::function<void()>)> start;
  // The release check beside folder discovery, and the new version's download after the player's
  // Yes (updater/selfupdate/self_update.h); empty: the program does not update itself.
  std::function<void(run_state&, self_update_state&)> check_release = {};
  std::function<void(run_state&, self_update_state&)> get_release = {};
};

// The program's own steps: folder discovery, pack list download, local comparison, update pass.
worker_steps real_steps();

}  // namespace packsync
