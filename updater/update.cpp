#include "updater/update.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "updater/fs.h"
#include "updater/https.h"
#include "updater/settings.h"
#include "updater/text.h"

namespace packsync {

namespace {

struct prefixes {
  const char* success;
  const char* failure;
};

constexpr prefixes download_lines{"Success! Update ", "Error! Couldn't update "};
constexpr prefixes directory_lines{"Success! Create directory ", "Error! Could not create directory "};
constexpr prefixes delete_lines{"Success! Delete ", "Error! Unable to delete "};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The path comes from the pack server (or from our own listing) and is joined to the VIPMud
// folder, so it must not be able to name anything outside it.
bool stays_inside(std::string_view path) {
  if (path.empty() || is_separator(path.front())) return false;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string local_path(const run_state& st, const std::string& path) {
  // Without a folder the path would be taken from the root of the drive.
  if (!st.folder || st.folder->empty()) throw fs::fs_error("no VIPMud folder");
  return make(*st.folder, "\\", path);
}

// The pack's stamps carry fractions that not every file system keeps (FAT and exFAT keep 2-second
// steps), and the next run downloads a file again when its time is below the stamp. Rounding up
// makes the file count as up to date even when the player's clock is behind the server's.
void stamp_file(const std::string& local, const stamp& s) {
  const auto* seconds = std::get_if<double>(&s);
  // Beyond about 30000 years the value cannot be a real time and would overflow the OS's type.
  if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 1e12) return;
  double t = std::ceil(*seconds);
  fs::set_modified(local, t);
  for (int step = 0; step < 3 && fs::modified(local) < *seconds; ++step) {
    t += 2;
    fs::set_modified(local, t);
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

enum class outcome { success, failure, silent };

// Streams the file into a replacement that takes the target's place only once the whole body has
// arrived, so a refused, broken or dropped download leaves the old file as it was.
outcome download(run_state& st, const entry& e) {
  const std::string local = local_path(st, e.path);
  if (!st.client) st.client = std::make_shared<http_client>(http_options{st.settings.ca_bundle});

  std::optional<fs::replacement> out;
  bool open_failed = false;
  // Opened only once a 2xx head has arrived: a request that fails before leaves nothing behind.
  auto open = [&] {
    try {
      out.emplace(local);
    } catch (...) {
      open_failed = true;
    }
  };
  http_client::handlers h;
  h.on_head = [&](const http_head& head) {
    if (!is_success(head.status)) return false;
    open();
    return !open_failed;
  };
  h.on_chunk = [&](std::string_view chunk, std::uint64_t) {
    if (!out) return false;
    out->write(chunk);
    return true;
  };
  const http_head head = st.client->get(file_url(st.settings.pack_list_url, e.path), h);
  if (!is_success(head.status)) return outcome::failure;
  if (!out && !open_failed) open();  // an empty body may come without any chunk
  if (open_failed) return outcome::failure;
  out->commit();

  try {
    stamp_file(local, e.stamp);
  } catch (const fs::fs_error&) {
    // The new content is in place; a time left as written only makes the next run fetch it again.
  }
  return outcome::success;
}

outcome make_directory(const run_state& st, const entry& e) {
  const std::string local = local_path(st, e.path);
  if (fs::exists(local)) return outcome::silent;
  fs::make_folder(local);
  return outcome::success;
}

// Only files: a folder that the pack no longer holds stays, with its failure line.
outcome delete_file(const run_state& st, const entry& e) {
  fs::remove_file(local_path(st, e.path));
  return outcome::success;
}

void apply(run_state& st, const entry& e) {
  const bool is_download = e.kind == "create" || e.kind == "update";
  const prefixes* lines = is_download             ? &download_lines
                          : e.kind == "directory" ? &directory_lines
                          : e.kind == "delete"    ? &delete_lines
                                                  : nullptr;
  if (!lines) return;

  outcome result = outcome::failure;
  if (stays_inside(e.path)) {
    try {
      result = is_download                 ? download(st, e)
               : lines == &directory_lines ? make_directory(st, e)
                                           : delete_file(st, e);
    } catch (...) {
      result = outcome::failure;
    }
  }
  if (result != outcome::silent) st.log.push_back(make(result == outcome::success ? lines->success : lines->failure, e.path));
}

}  // namespace

void update_pack(run_state& st) {
  const size_t n = st.files.size();
  for (size_t x = 0; x < n; ++x) {
    st.prg.set(percent(static_cast<double>(x), static_cast<double>(n)));
    try {
      apply(st, st.files[x]);
    } catch (...) {
      // Only running out of memory for a log line gets here; the pass still goes on.
    }
  }
  st.prg.finish();
}

}  // namespace packsync
