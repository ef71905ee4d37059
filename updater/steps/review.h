#pragma once
// What one mark in the review list (the exclusion panel) carries with it, without the window.
//
// A folder's row stands for what is below it: a folder to create for every row below, a folder to
// delete for every deletion below. Excluding it excludes them, and taking it back brings them back. Taking back a row
// below a folder to create that is excluded brings that folder back too. So no choice in the list
// leaves a file waiting for a folder that is not made, or a folder deleted over what the player
// kept.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "updater/steps/change.h"

namespace packsync {

class review_rows {
 public:
  // One row per entry of `files`, in order; paths pair as the file system tells names apart.
  review_rows(const change_list& files, bool fold_case);

  // The rows that change with `row` when the player marks it, `row` first: excluded (when
  // `excluded[row]` is false) or taken back (when it is true).
  std::vector<size_t> flip(size_t row, const std::vector<bool>& excluded) const;
  // The rows that excluding `row` excludes: `row`, and the rows below it that are not excluded yet.
  std::vector<size_t> excluding(size_t row, const std::vector<bool>& excluded) const;

  bool is_folder(size_t row) const { return folder_[row]; }

 private:
  std::vector<size_t> taking_back(size_t row, const std::vector<bool>& excluded) const;
  std::vector<size_t> below(size_t row, const std::vector<bool>& excluded, bool want) const;

  std::vector<std::string> keys_;
  std::vector<bool> folder_;
  std::vector<bool> made_row_;
  std::vector<bool> deletion_;
  // Every row, in the order of its key, to find the rows below a folder without a walk of all.
  std::vector<size_t> sorted_;
  // The rows of folders to create, by key.
  std::unordered_map<std::string, std::vector<size_t>> made_;
};

}  // namespace packsync
