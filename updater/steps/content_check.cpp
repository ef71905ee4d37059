/*
 * Decides by size and SHA-256 which local files already match the manifest, and passes each
 * verdict to reconcile through the entry's listed time. refuse_folders_at_files has to run first,
 * because both check_content and reconcile skip refused entries. keep_listed_files and
 * drop_folders_without_files run after reconcile, on the deletions it appended and the folder
 * entries it left over.
 */
#include "updater/steps/content_check.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "updater/fs/fs.h"
#include "updater/steps/compare.h"
#include "updater/steps/text.h"
#include "updater/trust/file_check.h"

namespace packsync {

namespace {

bool stopped(const std::atomic<int>* stop) { return stop && stop->load(std::memory_order_acquire) != 0; }

}  // namespace

content_figures check_content(std::vector<listing_entry>& local, const change_list& files,
                              const pack_manifest& manifest, const std::string& folder, bool fold_case,
                              const std::atomic<int>* stop, verified_files* known) {
  content_figures figures;
  if (manifest.size() == 0) return figures;
  // The first pending change of each key, as the pairing takes it.
  std::unordered_map<std::string, const entry*> first;
  // The map points into `files`, which must not change while it is in use. try_emplace keeps the
  // earlier entry when two share a key.
  first.reserve(files.size());
  for (const entry& e : files)
    if (!e.refused) first.try_emplace(match_key(e.path, false, fold_case), &e);

  verified_files now;
  for (listing_entry& x : local) {
    if (stopped(stop)) break;
    const double* local_time = std::get_if<double>(&x.stamp);
    if (!local_time) continue;
    const auto it = first.find(match_key(x.path, true, fold_case));
    if (it == first.end()) continue;
    const entry& pack = *it->second;
    const double* pack_time = std::get_if<double>(&pack.stamp);
    const manifest_file* want = manifest.find(pack.path);
    if (!pack_time || !want) continue;
    const std::string path = make(folder, "\\", x.path);
    try {
      fs::file_identity id = fs::identify(path);
      if (id.size != want->size) {
        // Minus infinity is below every finite pack time, so reconcile's "older than the pack"
        // test marks the entry "update".
        x.stamp = -std::numeric_limits<double>::infinity();
        continue;
      }
      const std::optional<sha256_digest> seen = known ? known->find(path, id) : std::nullopt;
      if (!seen || *seen != want->sha256) {
        // Read whenever what was seen is not the manifest's: the file may have been put back since.
        const file_reading read = read_and_compare(path, *want, stop);
        figures.bytes_read += read.bytes_read;
        ++figures.files_hashed;
        // A reading cut short gives no verdict, so this leaves before `same` is looked at.
        if (read.stopped) break;
        if (!read.same) {
          x.stamp = -std::numeric_limits<double>::infinity();
          continue;
        }
      }
      if (*local_time < *pack_time) {
        // The disk gets the bounded time but the listing the pack's full one, or reconcile would
        // still see an older file. With a pack time an hour ahead of this clock, the file is set
        // 60 seconds ahead and the entry pairs as equal. If stamping throws, the listed time stays
        // older and the file is fetched.
        fs::stamp_file(path, bounded_stamp(*pack_time, std::nullopt));
        x.stamp = *pack_time;
        id = fs::identify(path);
      }
      now.record(path, id, want->sha256);
    } catch (const fs::fs_error&) {
      // A file that cannot be read or timed now is left to the pairing by time.
    }
  }
  // A stopped run keeps what the last one knew: it found less.
  if (known && !stopped(stop)) *known = std::move(now);
  return figures;
}

double bounded_stamp(double stamp, std::optional<std::int64_t> answer_date) {
  const double now = answer_date ? static_cast<double>(*answer_date)
                                 : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With an answer date of 1000, a stamp of 5000 becomes 1060, while 900 stays 900.
  return std::min(stamp, now + stamp_skew_s);
}

void keep_listed_files(change_list& files, const pack_manifest& manifest) {
  std::erase_if(files, [&](const entry& e) {
    // Folder deletions carry a text stamp, so they pass through untouched.
    return e.kind == "delete" && std::holds_alternative<double>(e.stamp) && manifest.find(e.path) != nullptr;
  });
}

void refuse_folders_at_files(change_list& files, const pack_manifest& manifest) {
  for (entry& e : files)
    if (e.kind == "directory" && manifest.find(e.path)) e.refused = true;
}

void drop_folders_without_files(change_list& files, const pack_manifest& manifest) {
  // Refused folders stay for their failure line, and deletions of local folders have kind
  // "delete", so neither is dropped here.
  std::erase_if(files, [&](const entry& e) { return e.kind == "directory" && !e.refused && !manifest.holds_below(e.path); });
}

}  // namespace packsync
