/*
 * Puts folder deletions last in the pending changes and counts how many file deletions they hold.
 * The stamp tells the two apart: folders carry the directory string, files a time.
 */
#include "updater/steps/deletions.h"

#include <algorithm>
#include <iterator>
#include <variant>

namespace packsync {

namespace {

// Counts separators of either kind: "sounds" gives 0, "sounds\Zarnith" gives 1.
size_t depth(const std::string& path) {
  return static_cast<size_t>(std::count_if(path.begin(), path.end(), [](char c) { return c == '\\' || c == '/'; }));
}

}  // namespace

bool is_folder_deletion(const entry& e) {
  const auto* s = std::get_if<std::string>(&e.stamp);
  return e.kind == "delete" && s && *s == directory_stamp;
}

void folders_after_their_contents(change_list& files) {
  const auto folders = std::stable_partition(files.begin(), files.end(), [](const entry& e) { return !is_folder_deletion(e); });
  // A subfolder's path has more separators than its parent's, so "sounds\Zarnith" (1) goes before
  // "sounds" (0). Folders of equal depth keep their list order.
  std::stable_sort(folders, files.end(), [](const entry& a, const entry& b) { return depth(a.path) > depth(b.path); });
}

deletion_share share_deleted(const change_list& files, size_t local_files) {
  deletion_share share;
  share.local = local_files;
  for (const entry& e : files)
    if (e.kind == "delete" && std::holds_alternative<double>(e.stamp)) ++share.deleted;
  return share;
}

std::string mass_deletion_question(const deletion_share& share) {
  return "Hold on! The server's list would delete " + std::to_string(share.deleted) + " of the " +
         std::to_string(share.local) +
         " sound pack files you have. That usually means something has gone wrong on the server. "
         "Would you like me to keep your files? If you say Yes, I'll leave those deletions out, and you can "
         "still take single ones back in the list.";
}

}  // namespace packsync
