#include "updater/steps/review.h"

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
std::vector<size_t> review_rows::below(size_t row, const std::vector<bool>& excluded, bool want) const {
  std::vector<size_t> out;
  const std::string prefix = keys_[row] + "/";
  const bool deletions_only = !made_row_[row];
  for (size_t x = 0; x < keys_.size(); ++x)
    if (x != row && excluded[x] == want && keys_[x].starts_with(prefix) && (!deletions_only || deletion_[x]))
      out.push_back(x);
  return out;
}

}  // namespace packsync
