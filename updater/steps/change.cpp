/*
 * Subtracts one change list from another by counting entries in a hash map, so duplicates go one
 * for one and order is kept.
 */
#include "updater/steps/change.h"

#include <functional>
#include <unordered_map>

namespace packsync {

size_t entry_hash::operator()(const entry& e) const noexcept {
  size_t h = std::hash<std::string>{}(e.path);
  h = h * 31 + std::hash<std::string>{}(e.kind);
  h = h * 31 + std::hash<packsync::stamp>{}(e.stamp);
  return h;
}

void remove_each_first(change_list& files, const change_list& gone) {
  if (gone.empty()) return;
  // How many of the leading copies of each value still have to go.
  std::unordered_map<entry, size_t, entry_hash> pending;
  for (const entry& e : gone) ++pending[e];
  change_list kept;
  kept.reserve(files.size());
  for (entry& e : files) {
    auto it = pending.find(e);
    // With files A, B, A and gone A, the first A takes the count to 0, so the second is kept.
    if (it != pending.end() && it->second > 0) {
      --it->second;
      continue;
    }
    kept.push_back(std::move(e));
  }
  files = std::move(kept);
}

}  // namespace packsync
