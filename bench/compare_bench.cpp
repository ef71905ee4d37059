// How long the local comparison takes next to the listing it starts with, for a pack of 100k
// files: 100 folders of 1000 files in Zarnith, and a pack list that matches most of them, has a
// newer time for some and files the player does not have yet for others.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "updater/compare.h"
#include "updater/fs.h"
#include "updater/listing.h"
#include "updater/state.h"
#include "updater/text.h"

namespace {

using namespace packsync;
using clock_type = std::chrono::steady_clock;

constexpr int folders = 100;
constexpr int per_folder = 1000;
constexpr double when = 1'600'000'000;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string name(int d, int f) { return "d" + std::to_string(d) + "\\f" + std::to_string(f) + ".wav"; }

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "packsync-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string vip = tmpl;
  const std::string zarnith = make(vip, "\\Zarnith");

  fs::make_folder(zarnith);
  change_list pack = {{"Zarnith", directory_stamp, "directory"}};
  for (int d = 0; d < folders; ++d) {
    fs::make_folder(make(zarnith, "\\d", std::to_string(d)));
    pack.push_back({"Zarnith/d" + std::to_string(d), directory_stamp, "directory"});
    for (int f = 0; f < per_folder; ++f) {
      const std::string path = make(zarnith, "\\", name(d, f));
      fs::write_all(path, "RIFF");
      fs::set_modified(path, when);
      std::string rel = "Zarnith/" + name(d, f);
      rel[rel.find('\\')] = '/';
      // every 10th is newer on the server; every 50th is missing from the pack (a local extra)
      if (f % 50 == 49) continue;
      pack.push_back({rel, f % 10 == 0 ? when + 60 : when, "create"});
    }
    // files the player does not have yet, to keep the pack list at 100k entries
    for (int f = per_folder; f < per_folder + per_folder / 50 - 1; ++f)
      pack.push_back({"Zarnith/d" + std::to_string(d) + "/f" + std::to_string(f) + ".wav", when, "create"});
  }

  // once untimed, so that both timed runs find the folder in the cache
  list_all(vip, zarnith);
  auto start = clock_type::now();
  const auto listing = list_all(vip, zarnith);
  const double list_time = seconds_since(start);

  run_state st;
  st.folder = vip;
  st.files = pack;
  start = clock_type::now();
  load_local(st);
  const double compare_time = seconds_since(start);
  const auto r = st.prg.read();

  std::printf("local entries:        %zu\n", listing.size());
  std::printf("pack entries:         %zu\n", pack.size());
  std::printf("pending changes:      %zu%s\n", st.files.size(), r.failed ? " (step failed)" : "");
  std::printf("list_all alone:       %.3f s\n", list_time);
  std::printf("whole comparison:     %.3f s\n", compare_time);
  std::printf("comparison / listing: %.2f\n", compare_time / list_time);

  std::filesystem::remove_all(vip);
  return r.failed ? 1 : 0;
}
