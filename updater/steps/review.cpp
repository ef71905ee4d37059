#include "updater/steps/review.h"

#include <algorithm>
#include <variant>

#include "updater/fs/fs.h"
#include "updater/steps/deletions.h"

namespace packsync {

namespace {

std::string key_of(const std::string& path, bool fold_case) {
  std::string key = path;
  for (char& c : key)
    if (c == '\\') c = '/';
  return fold_case ? fs::fold_case(key) : key;
}

}  // namespace

review_rows::review_rows(const change_list& files, bool fold_case) {
  keys_.reserve(files.size());
  folder_.reserve(files.size());
  for (size_t x = 0; x < files.size(); ++x) {
    const entry& e = files[x];
    keys_.push_back(key_of(e.path, fold_case));
    const bool made = e.kind == "directory";
    folder_.push_back(made || is_folder_deletion(e));
    made_row_.push_back(made);
    deletion_.push_back(e.kind == "delete");
    if (made) made_[keys_.back()].push_back(x);
  }
  sorted_.resize(keys_.size());
  for (size_t x = 0; x < sorted_.size(); ++x) sorted_[x] = x;
  std::stable_sort(sorted_.begin(), sorted_.end(), [this](size_t a, size_t b) { return keys_[a] < keys_[b]; });
}

std::vector<size_t> review_rows::flip(size_t row, const std::vector<bool>& excluded) const {
  return excluded[row] ? taking_back(row, excluded) : excluding(row, excluded);
}

std::vector<size_t> review_rows::excluding(size_t row, const std::vector<bool>& excluded) const {
  std::vector<size_t> out{row};
  if (folder_[row])
    for (size_t x : below(row, excluded, false)) out.push_back(x);
  return out;
}

std::vector<size_t> review_rows::taking_back(size_t row, const std::vector<bool>& excluded) const {
  std::vector<size_t> out{row};
  std::vector<bool> taken(keys_.size(), false);
  taken[row] = true;
  // The folders to create above it, so that it has somewhere to go.
  const std::string& key = keys_[row];
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
    const auto it = made_.find(key.substr(0, at));
    if (it == made_.end()) continue;
    for (size_t x : it->second)
      if (excluded[x] && !taken[x]) {
        taken[x] = true;
        out.push_back(x);
      }
  }
  if (folder_[row])
    for (size_t x : below(row, excluded, true))
      if (!taken[x]) {
        taken[x] = true;
        out.push_back(x);
      }
  return out;
}

// The rows below `row` whose mark is `want`, in row order. Below a folder's deletion only the
// deletions count: what the pack still puts there has nothing to do with the player keeping it.
// The rows below a key are one run of the sorted keys: from key + "/" up to key + "0", the
// character after "/".
std::vector<size_t> review_rows::below(size_t row, const std::vector<bool>& excluded, bool want) const {
  const std::string from = keys_[row] + "/";
  const std::string to = keys_[row] + "0";
  const auto by_key = [this](size_t x, const std::string& k) { return keys_[x] < k; };
  const auto lo = std::lower_bound(sorted_.begin(), sorted_.end(), from, by_key);
  const auto hi = std::lower_bound(lo, sorted_.end(), to, by_key);
  const bool deletions_only = !made_row_[row];
  std::vector<size_t> out;
  for (auto it = lo; it != hi; ++it)
    if (excluded[*it] == want && (!deletions_only || deletion_[*it])) out.push_back(*it);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace packsync
