/*
 * Hashes a file piece by piece and compares the digest with the manifest's; the stop flag is
 * looked at after each piece, and a stopped read never counts as the same.
 */
#include "updater/trust/file_check.h"

#include "updater/fs/fs.h"

namespace packsync {

file_reading read_and_compare(const std::string& path, const manifest_file& want, const std::atomic<int>* stop) {
  const auto stopped = [stop] { return stop && stop->load(std::memory_order_acquire) != 0; };
  file_reading r;
  sha256 hash;
  r.bytes_read = fs::read_pieces(path, [&](std::string_view piece) {
    hash.update(piece);
    return !stopped();
  });
  r.stopped = stopped();
  r.sha256 = hash.finish();
  r.same = !r.stopped && r.sha256 == want.sha256;
  return r;
}

}  // namespace packsync
