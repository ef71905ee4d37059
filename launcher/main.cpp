// packsync: runs the updater and, should it fail, offers to send an error report.
#include "build_settings.h"
#include "launcher/guard.h"
#include "reporter/pylog.h"
#include "updater/window/entry.h"

int main() {
  // First of all, before anything logs; a failure here ends the program at once, without a prompt.
  packsync::pylog reporter("https://" PACKSYNC_ERROR_HOST "/logerrors.php", "Zarnith Soundpack udpator", "1.0");
  return packsync::run_guarded(reporter, [] { return packsync::main(); });
}
