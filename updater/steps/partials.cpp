#include "updater/steps/partials.h"

#include <charconv>
#include <string_view>

#include "updater/fs/fs.h"
#include "updater/trust/sha256.h"

namespace packsync {

namespace {

// One name per pack list and file, of a shape no file system or path length minds.
std::string stem(const std::string& folder, const std::string& url, const std::string& path) {
  sha256 h;
  h.update(url);
  h.update(std::string_view("\n", 1));
  h.update(path);
  return folder + "/" + sha256_hex(h.finish());
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

void make_folders(const std::string& path) {
  std::string built;
  std::size_t at = 0;
  while (at != std::string::npos) {
    const std::size_t next = path.find_first_of("/\\", at + 1);
    built = path.substr(0, next);
    at = next;
    if (built.empty() || built.back() == ':' || fs::exists(built)) continue;
    fs::make_folder(built);
  }
}

}  // namespace

std::string partials_folder(const settings& s) {
  if (!s.partials_folder.empty()) return s.partials_folder;
  const std::string base = fs::app_data();
  if (base.empty()) return {};
  return base + "/packsync/partials";
}

void keep_partial(const std::string& folder, const std::string& url, const std::string& path,
                  const std::string& temporary, const kept_partial& what) noexcept {
  if (folder.empty() || what.version.empty() || what.version.find_first_of("\t\n") != std::string::npos) return;
  const std::string name = stem(folder, url, path);
  try {
    make_folders(folder);
    // The bytes first, then the note that names their version: a note is never without its bytes.
    forget_partial(folder, url, path);
    fs::replacement bytes(name + ".part");
    std::uint64_t size = 0;
    fs::read_pieces(temporary, [&](std::string_view piece) {
      bytes.write(piece);
      size += piece.size();
      return true;
    });
    bytes.commit();
    fs::replacement note(name + ".txt");
    note.write(what.version + "\t" + (what.version_is_etag ? "etag" : "date") + "\t" + std::to_string(what.total) + "\t" +
               std::to_string(size) + "\n");
    note.commit();
  } catch (...) {
    forget_partial(folder, url, path);
  }
}

std::optional<kept_partial> find_partial(const std::string& folder, const std::string& url, const std::string& path) {
  if (folder.empty()) return std::nullopt;
  const std::string name = stem(folder, url, path);
  try {
    if (fs::what_itself(name + ".txt") != fs::kind::file || fs::what_itself(name + ".part") != fs::kind::file)
      return std::nullopt;
    std::string note = fs::read_all(name + ".txt");
    if (note.empty() || note.back() != '\n') return std::nullopt;
    note.pop_back();
    std::string_view rest = note;
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
      const std::size_t tab = i < 3 ? rest.find('\t') : rest.size();
      if (tab == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, tab);
      rest.remove_prefix(i < 3 ? tab + 1 : tab);
    }
    const auto total = number(fields[2]);
    const auto size = number(fields[3]);
    if (fields[0].empty() || (fields[1] != "etag" && fields[1] != "date") || !total || !size || *size == 0 ||
        *size >= *total || fs::file_size(name + ".part") != *size)
      return std::nullopt;
    return kept_partial{std::string(fields[0]), fields[1] == "etag", *total, name + ".part", *size};
  } catch (const fs::fs_error&) {
    return std::nullopt;
  }
}

void forget_partial(const std::string& folder, const std::string& url, const std::string& path) noexcept {
  if (folder.empty()) return;
  const std::string name = stem(folder, url, path);
  for (const char* ext : {".txt", ".part"}) {
    try {
      if (fs::what_itself(name + ext) == fs::kind::file) fs::remove_file(name + ext);
    } catch (...) {
    }
  }
}

}  // namespace packsync
