#pragma once
// The deletions the comparison found: in an order the update pass can carry out, and a check
// that the pack list is not about to empty the player's pack.
#include <cstddef>
#include <string>

#include "updater/steps/change.h"

namespace packsync {

// A deletion whose stamp is "directory": a local folder that the pack no longer holds.
bool is_folder_deletion(const entry& e);

// Moves the deletions of folders behind every other entry, deepest first, so that a folder comes
// up only once everything in it has had its turn; the other entries keep their order.
void folders_after_their_contents(change_list& files);

// How much of the local pack the pending changes would delete, in files (folders are not counted:
// a pack of a few folders with many files in them is about its files).
struct deletion_share {
  size_t deleted = 0;
  size_t local = 0;
  // More than half of the pack files the player has. An ordinary change of the pack deletes a few
  // files, and even a host who renames a folder deletes only that folder's share; a list that a
  // failing script answered with [], or one written from the wrong or a half-copied pack folder,
  // deletes nearly everything.
  bool most() const { return local > 0 && deleted * 2 > local; }
};

// `local_files`: how many files the local listing held.
deletion_share share_deleted(const change_list& files, size_t local_files);

// The question asked before the list when the share is most of the pack.
std::string mass_deletion_question(const deletion_share& share);

}  // namespace packsync
