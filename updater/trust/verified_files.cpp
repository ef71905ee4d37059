#include "updater/trust/verified_files.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace packsync {

namespace {

constexpr std::string_view header = "# packsync verified files 1\n";

template <typename T>
bool number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string verified_files::path_beside(const std::string& sequence_store) {
  if (sequence_store.empty()) return {};
  const std::size_t sep = sequence_store.find_last_of("/\\");
  const std::string folder = sep == std::string::npos ? std::string() : sequence_store.substr(0, sep + 1);
  return folder + "verified-files.txt";
}

verified_files verified_files::load(const std::string& file) {
  verified_files out;
  if (file.empty() || !fs::exists(file)) return out;
  std::string text;
  try {
    text = fs::read_all(file);
  } catch (const fs::fs_error&) {
    return out;
  }
  if (!text.starts_with(header)) return out;
  std::string_view rest = std::string_view(text).substr(header.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a last line without its end was cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // sha256 \t size \t time \t volume \t file \t path; the path last, as it may hold anything but a line's end
    std::string_view f[6];
    int n = 0;
    for (; n < 5; ++n) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f[n] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (n != 5 || line.empty()) continue;
    f[5] = line;
    seen s;
    const auto digest = sha256_from_hex(f[0]);
    if (!digest || !number(f[1], s.id.size) || !number(f[2], s.id.modified) || !number(f[3], s.id.volume) ||
        !number(f[4], s.id.file))
      continue;
    s.sha256 = *digest;
    out.files_[std::string(f[5])] = s;
  }
  return out;
}

std::optional<sha256_digest> verified_files::find(const std::string& path, const fs::file_identity& now) const {
  const auto it = files_.find(path);
  if (it == files_.end() || it->second.id != now) return std::nullopt;
  return it->second.sha256;
}

void verified_files::record(const std::string& path, const fs::file_identity& id, const sha256_digest& sha256) {
  files_[path] = seen{id, sha256};
}

void verified_files::forget(const std::string& path) { files_.erase(path); }

void verified_files::save(const std::string& file) const {
  std::string text(header);
  text.reserve(header.size() + files_.size() * 140);
  for (const auto& [path, s] : files_) {
    if (path.find('\n') != std::string::npos || path.empty()) continue;
    text += sha256_hex(s.sha256) + '\t' + std::to_string(s.id.size) + '\t' + std::to_string(s.id.modified) + '\t' +
            std::to_string(s.id.volume) + '\t' + std::to_string(s.id.file) + '\t' + path + '\n';
  }
  fs::make_parents(file);
  fs::replacement out(file);
  out.write(text);
  out.commit();
}

}  // namespace packsync
