#pragma once
// The pending-change list and the local listing share these shapes.
#include <string>
#include <variant>
#include <vector>

namespace packsync {

// "directory" (or, from an odd pack list, some other text) or a modification time in seconds
// since 1970-01-01 UTC, fraction included.
using stamp = std::variant<std::string, double>;

inline const std::string directory_stamp = "directory";

// One entry of the pending-change list: path relative to the VIPMud folder ("/" separators for
// pack entries, "\" for deletions found locally), stamp, and kind ("directory", "create",
// "update" or "delete"). Entries compare by value, all three fields.
struct entry {
  std::string path;
  packsync::stamp stamp;
  std::string kind;
  // A pack list entry that is not acted on: its path has no one spelling inside the VIPMud folder,
  // or an earlier entry names the same place. It is shown like any other, and the update pass gives
  // it its failure line and does nothing else, so the host's broken list is seen, not guessed at.
  bool refused = false;
  friend bool operator==(const entry&, const entry&) = default;
};

// One entry of a local listing: path relative to the VIPMud folder with "\" separators, stamp.
struct listing_entry {
  std::string path;
  packsync::stamp stamp;
  friend bool operator==(const listing_entry&, const listing_entry&) = default;
};

using change_list = std::vector<entry>;

}  // namespace packsync

namespace packsync {

// A hash over all three fields, for sets and maps of entries.
struct entry_hash {
  size_t operator()(const entry& e) const noexcept;
};

// For each entry of `gone`, in order, removes the first entry of `files` equal to it; one pass,
// however long both lists are.
void remove_each_first(change_list& files, const change_list& gone);

}  // namespace packsync
