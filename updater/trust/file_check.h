#pragma once
// Whether a file on disk holds the bytes that the pack manifest names for it.
#include <atomic>
#include <cstdint>
#include <string>

#include "updater/trust/manifest.h"
#include "updater/trust/sha256.h"

namespace packsync {

struct file_reading {
  bool same = false;     // read whole, and its SHA-256 is the manifest's
  bool stopped = false;  // `stop` was set before the last byte was read
  std::uint64_t bytes_read = 0;
  sha256_digest sha256{};  // of what was read, when read whole
};

// Reads the file whole and hashes it. Once `stop` is set the read ends where it is. fs::fs_error
// when the file cannot be read.
file_reading read_and_compare(const std::string& path, const manifest_file& want,
                              const std::atomic<int>* stop = nullptr);

}  // namespace packsync
