#include "updater/steps/stamp_file.h"

#include <cmath>

#include "updater/fs/fs.h"

namespace packsync {

void stamp_file(const std::string& local, const stamp& s) {
  const auto* seconds = std::get_if<double>(&s);
  // Beyond about 30000 years the value cannot be a real time and would overflow the OS's type.
  if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e12) return;
  double t = std::ceil(*seconds);
  fs::set_modified(local, t);
  for (int step = 0; step < 3 && fs::modified(local) < *seconds; ++step) {
    t += 2;
    fs::set_modified(local, t);
  }
}

}  // namespace packsync
