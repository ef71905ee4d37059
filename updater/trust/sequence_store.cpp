/*
 * Keeps the newest manifest seen per pack in two identical text files. Reading merges both files:
 * each is parsed whole by read_file, rated missing, bad or good, and keep_newer picks between
 * their records for a pack. Recording merges the same way for the other packs, then replaces the
 * store first and its copy second, so a failure during one write leaves the other file as it was.
 */
#include "updater/trust/sequence_store.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "updater/fs/fs.h"

namespace packsync {

namespace {

constexpr std::string_view first_line = "# packsync pack sequences 2";

// One line per pack: its identity, a tab, the sequence, a tab, the manifest's SHA-256. The first
// shape of the store had no first line and no hash.
struct line {
  std::string pack;
  seen_manifest seen;
};

enum class state { missing, bad, good };

struct file_reading {
  state how = state::missing;
  std::vector<line> lines;
};

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<line> parse_line(std::string_view l, bool with_hash) {
  const std::size_t tab1 = l.find('\t');
  if (tab1 == std::string_view::npos || tab1 == 0) return std::nullopt;
  const std::size_t tab2 = l.find('\t', tab1 + 1);
  // The number of tabs must fit the shape: a line with a hash needs the second tab, and a line of
  // the first shape must not have one.
  if (with_hash != (tab2 != std::string_view::npos)) return std::nullopt;
  const std::string_view digits = l.substr(tab1 + 1, with_hash ? tab2 - tab1 - 1 : std::string_view::npos);
  line out;
  out.pack = std::string(l.substr(0, tab1));
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.seen.sequence);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (with_hash) {
    out.seen.sha256_hex = std::string(l.substr(tab2 + 1));
    // An empty hash is accepted because record_seen writes lines taken over from the first shape
    // with nothing after the second tab.
    if (!out.seen.sha256_hex.empty() && !is_hex64(out.seen.sha256_hex)) return std::nullopt;
  }
  return out;
}

// The whole file, or `bad` when any of it is not a line of ours.
file_reading read_file(const std::string& path) {
  file_reading out;
  const fs::kind k = fs::what(path);
  if (k == fs::kind::none) return out;
  // From here the file exists, so each early return reports it as bad; only a parse that reaches
  // the end turns it good.
  out.how = state::bad;
  if (k != fs::kind::file) return out;
  std::string text;
  try {
    text = fs::read_all(path);
  } catch (const fs::fs_error&) {
    return out;
  }
  std::string_view rest = text;
  // The line break belongs to the test: a file cut off inside or right after the first line is
  // then read as the first shape, where that line has no tab and fails.
  bool with_hash = rest.starts_with(first_line) && rest.size() > first_line.size() && rest[first_line.size()] == '\n';
  if (with_hash) rest.remove_prefix(first_line.size() + 1);
  // a store of the first shape always held a line
  else if (rest.empty())
    return out;
  // A missing final line break means the last line may be cut short, such as a sequence 1234 left
  // as 12. The loop below also relies on it, as find() then always meets a line break.
  if (!rest.empty() && rest.back() != '\n') return out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto l = parse_line(rest.substr(0, end), with_hash);
    if (!l) return out;
    out.lines.push_back(std::move(*l));
    rest.remove_prefix(end + 1);
  }
  out.how = state::good;
  return out;
}

// The newer of two records of one pack.
void keep_newer(std::optional<seen_manifest>& kept, const seen_manifest& other) {
  // On equal sequences a record with a hash replaces one without, so the hash is not lost; if both
  // have one, the first kept stays.
  if (!kept || other.sequence > kept->sequence || (other.sequence == kept->sequence && kept->sha256_hex.empty()))
    kept = other;
}

void write_whole(const std::string& path, const std::string& text) {
  fs::replacement out(path);
  out.write(text);
  out.commit(true);
}

}  // namespace

std::string sequence_store_path(const std::string& configured) {
  if (!configured.empty()) return configured;
  const std::string base = fs::app_data();
  if (base.empty()) return {};
  return base + "/packsync/pack-sequences.txt";
}

std::string sequence_store_copy(const std::string& store) { return store + ".copy"; }

std::string pack_identity(const std::string& key_id_hex, const std::string& pack_list_url) {
  std::string id = key_id_hex + " " + pack_list_url;
  // A tab or line break inside the identity would split its line in the store and make the whole
  // file bad. Reading and recording must both use this form, since packs are matched by exact
  // text.
  for (char& c : id)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return id;
}

store_reading read_seen(const std::string& store, const std::string& pack) {
  store_reading out;
  if (store.empty()) return out;
  // Both files are read even when the first is good, because a write that failed between them can
  // leave one newer than the other.
  const file_reading files[] = {read_file(store), read_file(sequence_store_copy(store))};
  bool any_good = false, any_bad = false;
  for (const file_reading& f : files) {
    any_good = any_good || f.how == state::good;
    any_bad = any_bad || f.how == state::bad;
    if (f.how != state::good) continue;
    for (const line& l : f.lines)
      if (l.pack == pack) keep_newer(out.seen, l.seen);
  }
  // Two missing files are readable with nothing seen, as on a first run; one bad and one missing
  // are not, since a record may have been lost. One good file is enough.
  out.readable = any_good || !any_bad;
  return out;
}

void record_seen(const std::string& store, const std::string& pack, const seen_manifest& seen) {
  if (store.empty()) throw fs::fs_error("no folder for the program's data");
  fs::make_parents(store);
  // Every pack's newest line of the two files, in the order they first come.
  std::vector<line> lines;
  for (const std::string& path : {store, sequence_store_copy(store)}) {
    const file_reading f = read_file(path);
    if (f.how != state::good) continue;
    for (const line& l : f.lines) {
      // The pack's old lines are dropped here and `seen` is added at the end as given, without
      // comparing sequences; that check is up to the caller.
      if (l.pack == pack) continue;
      auto it = std::find_if(lines.begin(), lines.end(), [&](const line& x) { return x.pack == l.pack; });
      if (it == lines.end()) {
        lines.push_back(l);
      } else {
        std::optional<seen_manifest> kept = it->seen;
        keep_newer(kept, l.seen);
        it->seen = *kept;
      }
    }
  }
  lines.push_back({pack, seen});
  std::string text(first_line);
  text += "\n";
  for (const line& l : lines) text += l.pack + "\t" + std::to_string(l.seen.sequence) + "\t" + l.seen.sha256_hex + "\n";
  write_whole(store, text);
  write_whole(sequence_store_copy(store), text);
}

}  // namespace packsync
