/*
 * Carries the switch out as a series of small file steps whose results on disk tell a later run
 * what is done. install_new reads S\old and S\added before touching a file, and restore_old works
 * from those same two folders. The journal functions only load and store the state; neither
 * install_new nor restore_old reads or writes it, so that is left to their caller. Copies go
 * through replacement, so a target name gets a complete file or keeps what it had.
 */
#include "updater/fs/swap.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

namespace {

// In lower case, because it is compared with names already folded by lower().
constexpr std::string_view program_name = "packsync.exe";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_program_file(std::string_view name) {
  const std::string l = lower(name);
  return l.ends_with(".exe") || l.ends_with(".dll");
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> out;
  // A missing folder counts as empty, so restore_old also works when install_new stopped before
  // making S\old or S\added.
  if (!is_directory(folder)) return out;
  for (std::string& name : list_names(folder))
    if (what_itself(folder + "\\" + name) == kind::file && !replacement::is_temporary_name(name))
      out.push_back(std::move(name));
  return out;
}

// The new version's files in the order they go in: packsync.exe last, so that the program that
// starts from P is the old one until every file it needs is new.
std::vector<std::string> install_order(const swap_folders& f) {
  std::vector<std::string> names = files_in(f.unpacked());
  std::sort(names.begin(), names.end());
  // Stable, so the other names keep their sorted order and each run takes the same path.
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return lower(n) != program_name; });
  return names;
}

// A virus scanner reads each new program file for a moment after it is written, and Windows then
// refuses to rename over it: tried again for a few seconds, as the update pass does.
template <class F>
void while_held(F&& step) {
  // The pauses double: 100, 200, 400, 800 and 1600 ms make 3.1 s. The next, 3.2 s, would end past
  // the 5 s limit, so if the tries themselves take no time the sixth failure is thrown. The step
  // may run several times and must bear repeating.
  auto wait = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    try {
      return step();
    } catch (const fs_error& e) {
      if (!e.held() || std::chrono::steady_clock::now() + wait > until) throw;
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

void ensure_folder(const std::string& path) {
  if (!is_directory(path)) make_folder(path);
}

}  // namespace

swap_folders swap_folders_for(std::string program_folder) {
  // With a trailing separator left on, "C:\P\" would give "C:\P\.update", inside the program
  // folder instead of beside it.
  while (program_folder.size() > 1 && (program_folder.back() == '\\' || program_folder.back() == '/'))
    program_folder.pop_back();
  swap_folders f;
  f.staging = program_folder + ".update";
  f.program = std::move(program_folder);
  return f;
}

// An absent name and an empty value look the same to the caller.
std::string journal::value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

void journal::set(std::string_view name, std::string value) {
  for (auto& [k, v] : values)
    if (k == name) {
      v = std::move(value);
      return;
    }
  values.emplace_back(std::string(name), std::move(value));
}

std::optional<journal> read_journal(const swap_folders& f) noexcept {
  try {
    if (!exists(f.journal())) return std::nullopt;
    const std::string text = read_all(f.journal());
    journal j;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (first) {
        j.state = line;
        first = false;
      } else if (const size_t space = line.find(' '); space != std::string::npos) {
        // Cut at the first space: a value may contain spaces, a name may not.
        j.values.emplace_back(line.substr(0, space), line.substr(space + 1));
      }
    }
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

void write_journal(const swap_folders& f, const journal& j) {
  std::string text = j.state + "\n";
  for (const auto& [k, v] : j.values) text += k + " " + v + "\n";
  // If writing throws, the uncommitted replacement is dropped and the previous journal stays.
  replacement out(f.journal());
  out.write(text);
  out.commit();
}

void install_new(const swap_folders& f, const swap_hook& hook) {
  auto step = [&](const std::string& what) {
    if (hook) hook(what);
  };
  ensure_folder(f.saved());
  ensure_folder(f.added());
  const std::vector<std::string> names = install_order(f);
  std::set<std::string> incoming_folded;
  for (const auto& n : names) incoming_folded.insert(lower(n));
  for (const std::string& name : names) {
    const std::string target = f.program + "\\" + name;
    const std::string saved = f.saved() + "\\" + name;
    // A copy that is whole or absent: a copy cut off is under a temporary name.
    const std::string added = f.added() + "\\" + name;
    // An existing S\old copy is kept, since after an interruption P may already hold the new file,
    // and saving that would lose the old one. A mark in S\added likewise says that the file in P
    // came from the new version.
    if (exists(target) && !exists(saved) && !exists(added)) {
      while_held([&] { copy_over(target, saved); });
      step("saved " + name);
    } else if (!exists(target) && !exists(saved)) {
      write_all(added, "");
    }
    while_held([&] { copy_over(f.unpacked() + "\\" + name, target); });
    step("replaced " + name);
  }
  // Last, the old version's own files that the new one does not have; the player's stay.
  for (const std::string& name : files_in(f.program)) {
    if (!is_program_file(name) || incoming_folded.count(lower(name))) continue;
    // Once moved, the name is gone from P, so a repeated run does not meet it again.
    while_held([&] { move_over(f.program + "\\" + name, f.saved() + "\\" + name); });
    step("set aside " + name);
  }
}

void restore_old(const swap_folders& f) {
  for (const std::string& name : files_in(f.saved()))
    while_held([&] { copy_over(f.saved() + "\\" + name, f.program + "\\" + name); });
  for (const std::string& name : files_in(f.added())) {
    const std::string added = f.program + "\\" + name;
    // The mark is made before the file goes in, so it can exist without one.
    if (exists(added)) remove_file(added);
  }
}

void copy_over(std::string_view from, std::string_view to) {
  std::FILE* in = detail::open_file(from, detail::open_for::reading);
  if (!in) detail::fail("cannot open", from);
  try {
    replacement out{std::string(to)};
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.write(std::string_view(buf, n));
    // fread returns 0 at the end and on an error alike; without this check a shortened copy would
    // be committed.
    if (std::ferror(in)) detail::fail("cannot read", from);
    std::fclose(in);
    in = nullptr;
    out.commit();
  } catch (...) {
    if (in) std::fclose(in);
    throw;
  }
}

void move_over(std::string_view from, std::string_view to) { detail::rename_over(from, to); }

bool can_write_in(std::string_view folder) noexcept {
  try {
    replacement probe(std::string(folder) + "\\packsync-write-test");
    return true;  // the probe's temporary file is removed with it, uncommitted
  } catch (...) {
    return false;
  }
}

}  // namespace packsync::fs
