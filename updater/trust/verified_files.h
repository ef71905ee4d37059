#pragma once
// What the last runs found by reading a pack file whole: its identity on disk (size, time, which
// file) and its SHA-256. A file whose identity is unchanged still holds those bytes, so that a run
// over an up-to-date pack reads none of it; a file with another identity is read again. A file the
// update pass installs has a new identity (it is renamed into place), and it is only put here once
// a later run has read it back: the pass does not flush files before their rename, and after a
// power cut one may hold zeros under its new time.
//
// Kept in the user's own data folder beside the sequence store, written whole (a temporary file,
// flushed, renamed). It only saves reading: a store that is missing, damaged or from another
// program's version costs one run that reads every file, never a wrong answer.
#include <optional>
#include <string>
#include <unordered_map>

#include "updater/fs/fs.h"
#include "updater/trust/sha256.h"

namespace packsync {

class verified_files {
 public:
  // The store beside the sequence store `sequence_store` (its folder's "verified-files.txt");
  // empty when that is empty.
  static std::string path_beside(const std::string& sequence_store);

  // An empty set when `file` is missing or cannot be read; lines not of the store's shape are
  // left out.
  static verified_files load(const std::string& file);

  // The SHA-256 found for the file at `path` (as the run names it) when it was read, if its
  // identity is still `now`.
  std::optional<sha256_digest> find(const std::string& path, const fs::file_identity& now) const;
  void record(const std::string& path, const fs::file_identity& id, const sha256_digest& sha256);
  void forget(const std::string& path);

  // Writes the set whole; fs::fs_error when it cannot.
  void save(const std::string& file) const;

 private:
  struct seen {
    fs::file_identity id;
    sha256_digest sha256{};
  };
  std::unordered_map<std::string, seen> files_;
};

}  // namespace packsync
