#include "updater/compare.h"

#include <limits>
#include <unordered_map>
#include <utility>

#include "updater/fs.h"
#include "updater/listing.h"
#include "updater/text.h"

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

// Lower case for the letters of Latin-1, Latin Extended-A, Greek and Cyrillic, which is where
// the names of a sound pack's files realistically come from. Letters with no one-to-one partner
// (dotted and dotless i, long s) are left alone.
char32_t lower(char32_t c) {
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c % 2 == 0 ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// Every letter that `lower` changes is a two-byte UTF-8 sequence and stays one; other bytes,
// including ones that are not UTF-8, pass unchanged.
void fold(std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 'A' && b <= 'Z') {
      s[i] = static_cast<char>(b + 0x20);
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      const char32_t l = c >= 0x80 ? lower(c) : c;
      s[i] = static_cast<char>(0xC0 | (l >> 6));
      s[i + 1] = static_cast<char>(0x80 | (l & 0x3F));
      ++i;
    }
  }
}

// The live positions of one key in `files`, in list order, as a chain through `next`. Only the
// first of them is ever paired, so only the first is ever removed, and new ones join at the end.
struct chain {
  size_t head;
  size_t tail;
};
constexpr size_t none = std::numeric_limits<size_t>::max();

bool stopped(const run_state& st) { return st.stop.load(std::memory_order_acquire) != 0; }

}  // namespace

std::string match_key(std::string_view path, bool local, bool fold_case) {
  std::string key = make(path);
  if (local)
    for (char& c : key)
      if (c == '\\') c = '/';
  if (fold_case) fold(key);
  return key;
}

std::vector<listing_entry> local_listing(const std::string& folder) {
  std::vector<listing_entry> out;
  if (const std::string p = make(folder, "\\Zarnith"); fs::exists(p)) {
    out = list_all(folder, p);
    out.push_back({"Zarnith", directory_stamp});
  }
  if (const std::string p = make(folder, "\\sounds\\Zarnith"); fs::exists(p)) {
    out.push_back({"sounds\\Zarnith", directory_stamp});
    for (auto& e : list_all(folder, p)) out.push_back(std::move(e));
  }
  if (fs::exists(make(folder, "\\sounds"))) out.push_back({"sounds", directory_stamp});
  for (const char* name : root_files) {
    const std::string p = make(folder, "\\", name);
    if (!fs::exists(p)) continue;
    try {
      out.push_back({name, fs::modified(p)});
    } catch (const fs::fs_error&) {
      // gone again, or no time to compare: like a file list_all cannot time, it is left out
    }
  }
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
    const std::vector<listing_entry> local = local_listing(*st.folder);
    if (stopped(st)) return;
    st.files = reconcile(std::move(st.files), local, st.settings.fold_case, [&st](int v) { st.prg.set(v); }, &st.stop);
    if (stopped(st)) return;
  } catch (...) {
    st.prg.fail(pack_unreadable_text);
    return;
  }
  st.prg.finish();
}

}  // namespace packsync
