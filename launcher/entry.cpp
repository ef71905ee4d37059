#include "launcher/entry.h"

#include "build_settings.h"
#include "launcher/guard.h"
#include "reporter/pylog.h"
#include "updater/selfupdate/self_update.h"
#include "updater/window/entry.h"

extern "C" int packsync_run() {
  // First of all, before anything logs; a failure here ends the program at once, without a prompt.
  packsync::pylog reporter("https://" PACKSYNC_ERROR_HOST "/logerrors.php", "Zarnith Soundpack udpator", PACKSYNC_VERSION);
  // Whether the launcher went back to this version from a new one that did not start.
  packsync::self_update_at_start();
  return packsync::run_guarded(reporter, [] { return packsync::main(); });
}
