// packsync: runs the updater and, should it fail, offers to send an error report.
#include "build_settings.h"
#include "launcher/guard.h"
#include "reporter/pylog.h"
#include "updater/selfupdate/self_update.h"
#include "updater/window/entry.h"

int main() {
  // First of all, before anything logs; a failure here ends the program at once, without a prompt.
  packsync::pylog reporter("https://" PACKSYNC_ERROR_HOST "/logerrors.php", "Zarnith Soundpack udpator", PACKSYNC_VERSION);
  // A new version's switch that an earlier run left, or this process is the new version started to
  // make one: then it has nothing more to do.
  if (const auto status = packsync::self_update_at_start()) return *status;
  return packsync::run_guarded(reporter, [] { return packsync::main(); });
}
