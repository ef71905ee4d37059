/*
 * Wires the update stages, from folder search to the update itself, to one shared run_state; the
 * last slot stays empty.
 */
#include "updater/steps.h"

#include "updater/compare.h"
#include "updater/discovery.h"
#include "updater/packlist.h"
#include "updater/update.h"

namespace packsync {

worker_steps real_steps() {
  return {
      [](run_state& st) { find_folder(st); },
      [](run_state& st) { get_files(st); },
      [](run_state& st) { load_local(st); },
      [](run_state& st) { update_pack(st); },
      {},
  };
}

}  // namespace packsync
