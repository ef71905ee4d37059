#include "updater/fs/versions.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "updater/fs/versions_native.h"

namespace packsync::fs::versions {

namespace {

constexpr std::string_view temporary_start = "~ps-";
constexpr std::string_view temporary_end = ".tmp";
constexpr std::size_t pointer_limit = 256;
// A launcher is a few MB; a file beyond this is none.
constexpr std::size_t launcher_limit = 64u << 20;
constexpr std::string_view previous_start = "previous-";

bool is_temporary(std::string_view name) {
  return name.size() > temporary_start.size() + temporary_end.size() && name.starts_with(temporary_start) &&
         name.ends_with(temporary_end);
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    // a double space is no line of ours
    if (end == at) return {};
    out.emplace_back(line.substr(at, end - at));
    at = end + 1;
    if (at == line.size()) return {};
  }
  return out;
}

// A call that a held file refuses, tried again: 0.1 s doubling, `patience` in all.
template <class F>
void while_held(std::chrono::milliseconds patience, F&& step) {
  auto wait = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    try {
      return step();
    } catch (const error& e) {
      const auto now = std::chrono::steady_clock::now();
      if (!e.held() || now >= until) throw;
      std::this_thread::sleep_for(std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
    }
    wait *= 2;
  }
}

// A version's folder, its entry file first: a removal cut off half-way leaves a folder that is no
// longer complete, never one that looks whole without all its files.
void remove_version(const std::string& folder) {
  if (native::what(folder) == native::kind::none) return;
  native::remove_all(join(folder, entry_name));
  native::remove_all(folder);
}

std::string temporary_name(std::string_view what) {
  return std::string(temporary_start) + std::string(what) + "." + std::to_string(native::process_id()) +
         std::string(temporary_end);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> numbers(std::string_view version) {
  std::vector<std::uint32_t> out;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    std::uint32_t n = 0;
    const size_t first = i;
    while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
      if (++digits > 9) return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(version[i] - '0');
      ++i;
    }
    if (digits == 0 || (digits > 1 && version[first] == '0')) return std::nullopt;
    out.push_back(n);
    if (i == version.size()) return out;
    if (version[i] != '.') return std::nullopt;
    ++i;
  }
}

bool later(std::string_view a, std::string_view b) {
  auto x = numbers(a), y = numbers(b);
  if (!x || !y) return false;
  const size_t n = std::max(x->size(), y->size());
  x->resize(n, 0);
  y->resize(n, 0);
  return *x > *y;
}

std::optional<pointer> parse_pointer(std::string_view text) {
  if (text.ends_with("\r\n"))
    text.remove_suffix(2);
  else if (text.ends_with('\n'))
    text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::vector<std::string> w = words(text);
  for (const std::string& word : w)
    if (word.find('\0') != std::string::npos) return std::nullopt;
  pointer p;
  if (w.size() == 1) {
    p.current = w[0];
  } else if (w.size() == 4 && w[1] == "try" && (w[3] == "0" || w[3] == "1")) {
    p.current = w[0];
    p.trying = w[2];
    p.starts = w[3][0] - '0';
  } else if (w.size() == 3 && w[1] == "back") {
    p.current = w[0];
    p.trying = w[2];
    p.back = true;
  } else {
    return std::nullopt;
  }
  if (!numbers(p.current) || (!p.trying.empty() && (!numbers(p.trying) || p.trying == p.current))) return std::nullopt;
  return p;
}

std::string format_pointer(const pointer& p) {
  if (p.trying.empty()) return p.current + "\n";
  if (p.back) return p.current + " back " + p.trying + "\n";
  return p.current + " try " + p.trying + " " + std::to_string(p.starts) + "\n";
}

start_plan plan_start(const std::optional<pointer>& said, const std::vector<std::string>& complete) {
  const auto has = [&](const std::string& v) { return std::find(complete.begin(), complete.end(), v) != complete.end(); };
  if (said && has(said->current)) {
    const pointer& p = *said;
    if (p.trying.empty() || p.back) return {p.current, std::nullopt};
    // Counted before it runs: a start that dies in any way has used its one go.
    if (p.starts == 0 && has(p.trying)) return {p.trying, pointer{p.current, p.trying, 1, false}};
    return {p.current, pointer{p.current, p.trying, 0, true}};
  }
  // No pointer to go by, or one that names a version that is not there whole.
  std::vector<std::string> sorted = complete;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return later(a, b); });
  if (sorted.empty()) return {};
  if (sorted.size() == 1) return {sorted[0], pointer{sorted[0], "", 0, false}};
  return {sorted[0], pointer{sorted[1], sorted[0], 1, false}};
}

std::string root_of(std::string_view folder, std::string* version) {
  if (version) version->clear();
  // The last name of `path`, and where the separator before it is (npos: none).
  const auto last = [](std::string_view path, size_t& cut) {
    size_t end = path.size();
    while (end > 0 && native::is_separator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !native::is_separator(path[start - 1])) --start;
    cut = start == 0 ? std::string_view::npos : start - 1;
    return path.substr(start, end - start);
  };
  size_t cut_version = 0, cut_app = 0;
  const std::string_view leaf = last(folder, cut_version);
  if (cut_version == std::string_view::npos || !numbers(leaf)) return std::string(folder);
  const std::string_view parent = folder.substr(0, cut_version);
  if (last(parent, cut_app) != "app" || cut_app == std::string_view::npos) return std::string(folder);
  std::string root(parent.substr(0, cut_app));
  // the root of a drive or of the file system keeps its separator ("D:\\", "/")
  if (root.empty() || root.back() == ':') root += parent[cut_app];
  if (version) *version = std::string(leaf);
  return root;
}

std::string root_of_program() { return root_of(native::program_folder()); }

std::string launcher_version() {
  std::string version;
  root_of(native::program_folder(), &version);
  return version;
}

std::string app_folder(std::string_view root) { return join(root, "app"); }
std::string pointer_file(std::string_view root) { return join(app_folder(root), "current"); }
std::string version_folder(std::string_view root, std::string_view version) { return join(app_folder(root), version); }

std::vector<std::string> complete_versions(std::string_view root) {
  std::vector<std::string> out;
  const std::string app = app_folder(root);
  for (std::string& name : native::names(app))
    if (numbers(name) && native::what(join(join(app, name), entry_name)) == native::kind::file) out.push_back(std::move(name));
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return later(a, b); });
  return out;
}

std::optional<pointer> read_pointer(std::string_view root) {
  try {
    const auto text = native::read_small(pointer_file(root), pointer_limit);
    if (!text) return std::nullopt;
    return parse_pointer(*text);
  } catch (const error&) {
    return std::nullopt;
  }
}

void write_pointer(std::string_view root, const pointer& p, std::chrono::milliseconds patience) {
  const std::string app = app_folder(root);
  const std::string temporary = join(app, temporary_name("current"));
  native::write_new(temporary, format_pointer(p));
  try {
    while_held(patience, [&] { native::rename_over(temporary, pointer_file(root)); });
  } catch (...) {
    try {
      native::remove_all(temporary);
    } catch (...) {
      // a later start removes it
    }
    throw;
  }
  native::flush_folder(app);
}

unpacking::unpacking(std::string root, std::string version, std::string running)
    : root_(std::move(root)), version_(std::move(version)), running_(std::move(running)) {
  if (!numbers(version_) || version_ == running_) throw error("not a version to unpack: " + version_);
  const std::string app = app_folder(root_);
  if (native::what(app) != native::kind::folder) native::make_folder(app);
  temporary_ = join(app, temporary_name(version_));
  native::remove_all(temporary_);
  native::make_folder(temporary_);
}

unpacking::~unpacking() {
  if (done_) return;
  try {
    native::remove_all(temporary_);
  } catch (...) {
    // a later start removes it
  }
}

void unpacking::add(std::string_view name, std::string_view bytes) { native::write_new(join(temporary_, name), bytes); }

void unpacking::finish() {
  native::flush_folder(temporary_);
  // A folder of this version that an earlier try left (one that did not start, and was gone back
  // from): it is not running, unless a second copy still has it, and then this try waits or fails.
  const std::string target = version_folder(root_, version_);
  while_held(held_for, [&] { remove_version(target); });
  test_stop("unpacked");
  // A virus scanner reads the new DLLs for a moment after they are written, and the folder cannot
  // be renamed meanwhile.
  while_held(held_for, [&] { native::rename_over(temporary_, target); });
  done_ = true;
  native::flush_folder(app_folder(root_));
  test_stop("renamed");
  write_pointer(root_, pointer{running_, version_, 0, false});
}

std::string previous_launcher(std::string_view root) {
  return join(app_folder(root), std::string(previous_start) + launcher_name);
}

void change_launcher(std::string_view root, std::string_view me) {
  const std::string app = app_folder(root);
  const std::string outer = join(root, launcher_name);
  const auto fresh = native::read_small(join(version_folder(root, me), launcher_name), launcher_limit);
  if (!fresh || fresh->size() > launcher_limit) return;
  const auto old = native::read_small(outer, launcher_limit);
  if (old == fresh) return;
  // Written whole under a temporary name and renamed over its target: a cut anywhere leaves the
  // target as it was or whole, and a temporary file that a later start removes.
  const auto whole = [&](const std::string& what, const std::string& bytes, const std::string& target) {
    const std::string temporary = join(app, temporary_name(what));
    native::write_new(temporary, bytes, true);
    try {
      while_held(held_for, [&] { native::rename_over(temporary, target); });
    } catch (...) {
      try {
        native::remove_all(temporary);
      } catch (...) {
      }
      throw;
    }
  };
  if (old && old->size() <= launcher_limit) {
    whole("previous", *old, previous_launcher(root));
    native::flush_folder(app);
  }
  test_stop("launcher kept");
  whole("launcher", *fresh, outer);
  native::flush_folder(std::string(root));
}

void remove_leftovers(std::string_view root) noexcept {
  const std::string app = app_folder(root);
  for (const std::string& name : native::names(app)) {
    if (!is_temporary(name)) continue;
    try {
      native::remove_all(join(app, name));
    } catch (...) {
      // held by a second copy at work; the next start tries again
    }
  }
}

void confirm(std::string_view root, std::string_view me) {
  auto p = read_pointer(root);
  if (p && p->trying == me && !p->back) {
    write_pointer(root, pointer{std::string(me), "", 0, false});
    p = pointer{std::string(me), "", 0, false};
  }
  if (p && p->trying.empty() && p->current == me) {
    if (launcher_version() == me) try {
        change_launcher(root, me);
      } catch (...) {
        // the launcher there stays, and starts this version as well
      }
    // Kept: this version, the newest whole one before it (what a later failure could need), and
    // any newer one (a new version gone back from, which the next offer replaces). Removed only
    // once this one is confirmed, since nothing goes back to them any more; one that a second copy
    // holds goes at a later start.
    const std::vector<std::string> whole = complete_versions(root);
    std::string before;
    for (const std::string& v : whole)
      if (later(me, v)) {
        before = v;
        break;
      }
    const std::string app = app_folder(root);
    for (const std::string& name : native::names(app)) {
      if (!numbers(name) || name == me || name == before || later(name, me)) continue;
      try {
        remove_version(join(app, name));
      } catch (...) {
      }
    }
    // A start through the launcher of the program's folder has confirmed its version: the
    // launcher that a release put there has run in its place.
    if (launcher_version().empty()) try {
        native::remove_all(previous_launcher(root));
      } catch (...) {
        // a later confirmed start tries again
      }
  }
  remove_leftovers(root);
}

bool take_rolled_back(std::string_view root, std::string_view me) {
  const auto p = read_pointer(root);
  if (!p || !p->back || p->current != me) return false;
  try {
    write_pointer(root, pointer{p->current, "", 0, false});
  } catch (...) {
    // said at a start that can make it the last time it is said
    return false;
  }
  return true;
}

void test_stop(std::string_view point) {
#ifdef PACKSYNC_TEST_HOOKS
  const char* at = std::getenv("PACKSYNC_TEST_STOP");
  if (at && point == at) std::_Exit(3);
#else
  (void)point;
#endif
}

}  // namespace packsync::fs::versions
