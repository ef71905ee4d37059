// How long the local comparison takes next to the listing it starts with, for a pack of 100k
// files: 100 folders of 1000 files in Zarnith, and a pack list that matches most of them, has a
// newer time for some and files the player does not have yet for others.
//
// compare_bench [ROUNDS]: both are timed ROUNDS times (7 by default), taking turns; medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/steps/compare.h"
#include "updater/fs/fs.h"
#include "updater/steps/listing.h"
#include "updater/steps/state.h"
#include "updater/steps/text.h"

namespace {

using namespace packsync;
using clock_type = std::chrono::steady_clock;

constexpr int folders = 100;
constexpr int per_folder = 1000;
constexpr double when = 1'600'000'000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Built with make: GCC 12 in a Release build warns falsely (-Wrestrict) on chained operator+.
std::string name(int d, int f) { return make("d", std::to_string(d), "\\f", std::to_string(f), ".wav"); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 100) : 7;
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
    pack.push_back({make("Zarnith/d", std::to_string(d)), directory_stamp, "directory"});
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
      pack.push_back({make("Zarnith/d", std::to_string(d), "/f", std::to_string(f), ".wav"), when, "create"});
  }

  // once untimed, so that every timed run finds the folder in the cache; then the two side by side,
  // taking turns, so that a slow moment of the machine hits both alike
  list_all(vip, zarnith);
  std::vector<double> list_times, compare_times;
  std::size_t local_entries = 0;
  run_state st;
  for (int round = 0; round < rounds; ++round) {
    auto start = clock_type::now();
    const auto listing = list_all(vip, zarnith);
    list_times.push_back(seconds_since(start));
    local_entries = listing.size();

    st.folder = vip;
    st.files = pack;
    st.prg.set(0);
    start = clock_type::now();
    load_local(st);
    compare_times.push_back(seconds_since(start));
    if (st.prg.read().failed) break;
  }
  const bool failed = st.prg.read().failed;
  const double list_time = median(list_times);
  const double compare_time = median(compare_times);

  std::printf("local entries:        %zu\n", local_entries);
  std::printf("pack entries:         %zu\n", pack.size());
  std::printf("pending changes:      %zu%s\n", st.files.size(), failed ? " (step failed)" : "");
  std::printf("list_all alone:       %.3f s (median of %zu)\n", list_time, list_times.size());
  std::printf("whole comparison:     %.3f s (median of %zu)\n", compare_time, compare_times.size());
  std::printf("comparison / listing: %.2f\n", compare_time / list_time);
  // one line for bench/run
  std::printf("result list_s=%.6f compare_s=%.6f local=%zu pack=%zu pending=%zu\n", list_time, compare_time,
              local_entries, pack.size(), st.files.size());

  std::filesystem::remove_all(vip);
  return failed ? 1 : 0;
}
