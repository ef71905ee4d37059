/*
 * Turns the manifest's text into a map from path to size and hash, and picks single words out of a
 * signature's comment. parse and the lookups send their paths through key_of, so separators, and
 * letter case where it is folded, cannot make them disagree. parse is all or nothing: one bad line
 * discards the whole manifest.
 */
#include "updater/trust/manifest.h"

#include <charconv>

#include "updater/fs/fs.h"

namespace packsync {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; a larger number of that length
  // is caught by from_chars as out of range.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string pack_manifest::key_of(std::string_view path) const {
  std::string key(path);
  for (char& c : key)
    if (c == '\\') c = '/';
  return fold_case_ ? fs::fold_case(key) : key;
}

std::optional<pack_manifest> pack_manifest::parse(std::string_view text, bool fold_case) {
  pack_manifest m;
  // Must be set before the first key_of call below, or the stored keys would be folded differently
  // from those that find() looks up.
  m.fold_case_ = fold_case;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != manifest_first_line) return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab1 = line.find('\t');
    // A missing first tab carries over into tab2, so the one test below covers both.
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return std::nullopt;
    const auto hash = sha256_from_hex(line.substr(0, tab1));
    const auto size = number(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string_view path = line.substr(tab2 + 1);
    if (!hash || !size || path.empty() || path.find('\t') != std::string_view::npos) return std::nullopt;
    const std::string key = m.key_of(path);
    // Duplicates are judged by key, so "a\b.ogg" and "a/b.ogg" count as one path and the text is
    // refused.
    if (!m.files_.try_emplace(key, manifest_file{*size, *hash}).second) return std::nullopt;
    // Records every folder above the file: "a/b/c.ogg" adds "a" and "a/b", which is what
    // holds_below looks up.
    for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
      m.folders_.insert(key.substr(0, at));
  }
  if (first) return std::nullopt;
  return m;
}

const manifest_file* pack_manifest::find(std::string_view path) const {
  const auto it = files_.find(key_of(path));
  return it == files_.end() ? nullptr : &it->second;
}

bool pack_manifest::holds_below(std::string_view path) const { return folders_.contains(key_of(path)); }

std::optional<std::uint64_t> sequence_of(std::string_view comment) {
  std::optional<std::uint64_t> timestamp;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    comment.remove_prefix(word.size());
    // The first "sequence:" word decides at once, even after a timestamp; if its value is no
    // number the result is nothing, with no fall back to the timestamp.
    if (word.starts_with("sequence:")) return number(word.substr(9));
    if (word.starts_with("timestamp:") && !timestamp) timestamp = number(word.substr(10));
  }
  return timestamp;
}

std::optional<std::string> pack_of(std::string_view comment) {
  std::optional<std::string> pack;
  bool seen = false;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::string_view word = comment.substr(0, comment.find_first_of(" \t"));
    comment.remove_prefix(word.size());
    if (!word.starts_with("pack:")) continue;
    // Two of them say nothing for sure.
    if (seen || word.size() == 5) return std::nullopt;
    seen = true;
    pack = std::string(word.substr(5));
  }
  // Keeps two cases apart for the caller: an empty string means no "pack:" word, while nothing
  // means an unclear one.
  return seen ? pack : std::string();
}

}  // namespace packsync
