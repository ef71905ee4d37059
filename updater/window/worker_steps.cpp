/*
 * Wraps the updater's step functions in the callable set that Mywin uses when its caller passes
 * none.
 */
#include "updater/window/worker_steps.h"

#include "updater/selfupdate/self_update.h"
#include "updater/steps/compare.h"
#include "updater/steps/discovery.h"
#include "updater/steps/packlist.h"
#include "updater/steps/update.h"

namespace packsync {

worker_steps real_steps() {
  // Matched to the fields of worker_steps by position, so the order must stay the same: the empty
  // fifth entry is `start`, which makes Mywin::start fall back to start_worker.
  return {
      [](run_state& st) { find_folder(st); },
      [](run_state& st) { get_files(st); },
      [](run_state& st) { load_local(st); },
      [](run_state& st) { update_pack(st); },
      {},
      [](run_state& st, self_update_state& self) { check_release(st, self); },
      [](run_state& st, self_update_state& self) { get_release(st, self); },
  };
}

}  // namespace packsync
