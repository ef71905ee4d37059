// What every start of a version does first: whether the launcher went back to it from a new one.
#include "build_settings.h"
#include "updater/fs/versions.h"
#include "updater/selfupdate/self_update.h"

namespace packsync {

namespace {

bool rolled_back = false;

}  // namespace

bool rolled_back_at_start() noexcept { return rolled_back; }

void self_update_at_start() noexcept {
  try {
    rolled_back = fs::versions::take_rolled_back(fs::versions::root_of_program(), PACKSYNC_VERSION);
  } catch (...) {
    // nothing said; the run goes on
  }
}

}  // namespace packsync
