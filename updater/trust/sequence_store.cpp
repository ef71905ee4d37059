#include "updater/trust/sequence_store.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "updater/fs/fs.h"

namespace packsync {

namespace {

// One line per pack: its identity, a tab, the sequence.
struct line {
  std::string pack;
  std::uint64_t sequence = 0;
};

std::vector<line> read_store(const std::string& store) {
  std::vector<line> out;
  if (fs::what(store) != fs::kind::file) return out;
  const std::string text = fs::read_all(store);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t tab = l.rfind('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    std::uint64_t n = 0;
    const std::string_view digits = l.substr(tab + 1);
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) continue;
    out.push_back({std::string(l.substr(0, tab)), n});
  }
  return out;
}

}  // namespace

std::string sequence_store_path(const std::string& configured) {
  if (!configured.empty()) return configured;
  const std::string base = fs::app_data();
  if (base.empty()) return {};
  return base + "/packsync/pack-sequences.txt";
}

std::string pack_identity(const std::string& key_id_hex, const std::string& pack_list_url) {
  std::string id = key_id_hex + " " + pack_list_url;
  for (char& c : id)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return id;
}

std::optional<std::uint64_t> stored_sequence(const std::string& store, const std::string& pack) {
  try {
    for (const line& l : read_store(store))
      if (l.pack == pack) return l.sequence;
  } catch (const fs::fs_error&) {
  }
  return std::nullopt;
}

void store_sequence(const std::string& store, const std::string& pack, std::uint64_t sequence) {
  if (store.empty()) throw fs::fs_error("no folder for the program's data");
  // The data folder may hold no folder of ours yet.
  // The data folder may hold no folder of ours yet (and ~/.local/share may not be there either).
  std::vector<std::string> missing;
  for (std::string folder = store; ;) {
    const std::size_t sep = folder.find_last_of("/\\");
    if (sep == std::string::npos || sep == 0) break;
    folder.resize(sep);
    if (fs::exists(folder)) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) fs::make_folder(*it);
  std::vector<line> lines;
  try {
    lines = read_store(store);
  } catch (const fs::fs_error&) {
  }
  std::string text;
  bool written = false;
  for (const line& l : lines) {
    const bool ours = l.pack == pack;
    if (ours && written) continue;
    text += (ours ? pack : l.pack) + "\t" + std::to_string(ours ? sequence : l.sequence) + "\n";
    written = written || ours;
  }
  if (!written) text += pack + "\t" + std::to_string(sequence) + "\n";
  fs::replacement out(store);
  out.write(text);
  out.commit();
}

}  // namespace packsync
