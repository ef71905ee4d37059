/*
 * Stamps a file with a time rounded up to whole seconds, then checks how it reads back.
 */
#include <cmath>

#include "updater/fs/fs.h"

namespace packsync::fs {

void stamp_file(std::string_view path, double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return;
  double t = std::ceil(seconds);
  set_modified(path, t);
  // A file system with 2-second steps may store 101 as 100, below a wanted 100.5; 103 then gives
  // 102.
  for (int step = 0; step < 3 && modified(path) < seconds; ++step) {
    t += 2;
    set_modified(path, t);
  }
}

}  // namespace packsync::fs
