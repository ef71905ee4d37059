#include "updater/steps/compare.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "updater/fs/fs.h"
#include "updater/steps/content_check.h"
#include "updater/steps/deletions.h"
#include "updater/steps/listing.h"
#include "updater/steps/text.h"
#include "updater/steps/windows_names.h"
#include "updater/trust/sequence_store.h"
#include "updater/trust/verified_files.h"

namespace packsync {

namespace {

constexpr const char* root_files[] = {
    "sounds.ini",
    "Zarnith.set",
    "ZarnithBufferlist.txt",
    "readme.txt",
    "renamethisto(character.mud to easy fix install the sound pack, see the read me for more information).mud",
    "settings.set",
};

// The live positions of one key in `files`, in list order, as a chain through `next`. Only the
// first of them is ever paired, so only the first is ever removed, and new ones join at the end.
struct chain {
  size_t head;
  size_t tail;
};
constexpr size_t none = std::numeric_limits<size_t>::max();

// Temporary files of ours are never the player's and never the pack's: they go without a row in
// the review list. One that cannot go now is tried again by the next run.
void remove_leftovers(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (fs::what_itself(p) != fs::kind::file) continue;
    try {
      fs::remove_file(p);
    } catch (const fs::fs_error&) {
    }
  }
}

// A name the pack list may give a root file: one component, and none of our temporary files.
bool is_root_name(const std::string& path) {
  return !path.empty() && path != "." && path != ".." && path.find_first_of("/\\") == std::string::npos &&
         !fs::replacement::is_temporary_name(path);
}

bool stopped(const run_state& st) { return st.stop.load(std::memory_order_acquire) != 0; }

}  // namespace

std::string match_key(std::string_view path, bool local, bool fold_case) {
  std::string key = make(path);
  if (local)
    for (char& c : key)
      if (c == '\\') c = '/';
  if (fold_case) return fs::fold_case(key);
  return key;
}

std::vector<std::string> root_names(const change_list& files, bool fold_case) {
  std::vector<std::string> names(std::begin(root_files), std::end(root_files));
  // The fixed folders are listed as folders already; a pack entry of that name is no root file.
  std::unordered_set<std::string> seen = {match_key("Zarnith", false, fold_case), match_key("sounds", false, fold_case)};
  for (const std::string& name : names) seen.insert(match_key(name, false, fold_case));
  for (const entry& e : files) {
    if (!std::holds_alternative<double>(e.stamp) || !is_root_name(e.path)) continue;
    if (seen.insert(match_key(e.path, false, fold_case)).second) names.push_back(e.path);
  }
  return names;
}

std::vector<listing_entry> local_listing(const std::string& folder) {
  return local_listing(folder, std::vector<std::string>(std::begin(root_files), std::end(root_files)));
}

std::vector<listing_entry> local_listing(const std::string& folder, const std::vector<std::string>& roots) {
  std::vector<listing_entry> out;
  std::vector<std::string> temporary;
  if (const std::string p = make(folder, "\\Zarnith"); fs::exists(p)) {
    out = list_all(folder, p, temporary);
    out.push_back({"Zarnith", directory_stamp});
  }
  if (const std::string p = make(folder, "\\sounds\\Zarnith"); fs::exists(p)) {
    out.push_back({"sounds\\Zarnith", directory_stamp});
    for (auto& e : list_all(folder, p, temporary)) out.push_back(std::move(e));
  }
  if (fs::exists(make(folder, "\\sounds"))) out.push_back({"sounds", directory_stamp});
  for (const std::string& name : roots) {
    const std::string p = make(folder, "\\", name);
    if (!fs::exists(p)) continue;
    try {
      out.push_back({name, fs::modified(p)});
    } catch (const fs::fs_error&) {
      // gone again, or no time to compare: like a file list_all cannot time, it is left out
    }
  }
  // Temporary files of downloads that a killed run left behind beside the root files. Only the
  // folder's names are read, and only files of our own temporary shape are taken.
  try {
    for (const std::string& name : fs::list_names(folder))
      if (fs::replacement::is_temporary_name(name)) temporary.push_back(make(folder, "\\", name));
  } catch (const fs::fs_error&) {
  }
  remove_leftovers(temporary);
  return out;
}

change_list reconcile(change_list files, const std::vector<listing_entry>& local, bool fold_case,
                      const std::function<void(int)>& report, const std::atomic<int>* stop) {
  // Walking `files` from the start for every local entry costs pack size times local size; this
  // index gives the same first match in about the time of the listing itself.
  std::unordered_map<std::string, chain> index;
  index.reserve(files.size() + local.size());
  std::vector<size_t> next;
  next.reserve(files.size() + local.size());
  auto add = [&](size_t pos) {
    next.push_back(none);
    // A refused entry pairs with nothing: the local file it would name is judged without it.
    if (files[pos].refused) return;
    auto [it, fresh] = index.try_emplace(match_key(files[pos].path, false, fold_case), chain{pos, pos});
    if (fresh) return;
    chain& c = it->second;
    if (c.head == none)
      c.head = pos;
    else
      next[c.tail] = pos;
    c.tail = pos;
  };
  for (size_t pos = 0; pos < files.size(); ++pos) add(pos);
  std::vector<bool> removed(files.size(), false);

  const size_t n = local.size();
  for (size_t i = 0; i < n; ++i) {
    if (stop && stop->load(std::memory_order_acquire) != 0) break;
    if (report) report(percent(static_cast<double>(i), static_cast<double>(n)));
    const listing_entry& x = local[i];
    const auto it = index.find(match_key(x.path, true, fold_case));
    if (it == index.end() || it->second.head == none) {
      files.push_back({x.path, x.stamp, "delete"});
      removed.push_back(false);
      add(files.size() - 1);
      continue;
    }
    chain& c = it->second;
    const size_t pos = c.head;
    const double* local_time = std::get_if<double>(&x.stamp);
    const double* pack_time = std::get_if<double>(&files[pos].stamp);
    if (local_time && pack_time && *local_time < *pack_time) {
      files[pos].kind = "update";
    } else if (!local_time && x.stamp == stamp(directory_stamp) && pack_time) {
      // A folder stands where the pack has a file: the entry stays, so that the update pass
      // leaves the folder alone with a failure line the player sees, rather than the run saying
      // all is well with the sound missing.
    } else {
      removed[pos] = true;
      c.head = next[pos];
    }
  }

  change_list out;
  out.reserve(files.size());
  for (size_t pos = 0; pos < files.size(); ++pos)
    if (!removed[pos]) out.push_back(std::move(files[pos]));
  return out;
}

void load_local(run_state& st) {
  // The step always ends in done or a message: a worker that died quietly would leave the window
  // waiting for ever.
  try {
    if (!st.folder) throw fs::fs_error("no VIPMud folder");
    std::vector<listing_entry> local = local_listing(*st.folder, root_names(st.files, st.settings.fold_case));
    if (stopped(st)) return;
    const bool keyed = st.manifest && st.manifest->is_signed;
    if (keyed) refuse_folders_at_files(st.files, *st.manifest);
    refuse_later_twins(st.files, st.settings.fold_case);
    if (st.manifest) {
      const std::string known_file = verified_files::path_beside(sequence_store_path(st.settings.sequence_store));
      verified_files known = verified_files::load(known_file);
      check_content(local, st.files, *st.manifest, *st.folder, st.settings.fold_case, &st.stop, &known);
      if (!known_file.empty() && !stopped(st)) {
        try {
          known.save(known_file);
        } catch (const fs::fs_error&) {
          // Without it the next run reads the pack's files again, and decides the same.
        }
      }
    }
    if (stopped(st)) return;
    st.files = reconcile(std::move(st.files), local, st.settings.fold_case,
                         [&st](int v) { st.prg.set(v); }, &st.stop);
    if (stopped(st)) return;
    if (keyed) {
      keep_listed_files(st.files, *st.manifest);
      drop_folders_without_files(st.files, *st.manifest);
    }
    folders_after_their_contents(st.files);
    st.local_files = static_cast<size_t>(
        std::count_if(local.begin(), local.end(), [](const listing_entry& e) { return std::holds_alternative<double>(e.stamp); }));
  } catch (...) {
    st.prg.fail(pack_unreadable_text);
    return;
  }
  st.prg.finish();
}

}  // namespace packsync
