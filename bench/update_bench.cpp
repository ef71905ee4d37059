// The wx-free steps as the worker threads run them, against a pack server, for bench/run.
//
//   update_bench pass URL CA FOLDER LIST [sync] [inflight=N] [warm]
//       the update pass over the entries of LIST, one pack path a line: a file to fetch (a
//       "create"), or a folder to make when the line ends with "/"; written below FOLDER; with
//       "sync" every file is forced to the disk before its rename; with inflight=N at most N
//       downloads at once instead of the program's setting; with "warm" the pack list is fetched
//       first over the same client, as in a whole run of the program (the time is the pass's alone)
//       with manifest=FILE every download is checked against that pack manifest (size and SHA-256
//       as it streams), as when the host serves one
//   update_bench run URL CA FOLDER [data=DATA]
//       the steps of a whole run after discovery, over FOLDER as the VIPMud folder: the pack list
//       (with the pack manifest, when the server has one), the comparison, the update pass; with
//       what the comparison read of local files (the process's read() bytes while it ran) and
//       how many files the pass fetched; with data=DATA the program's own files (the sequences,
//       what was verified) are kept in DATA rather than in the user's data folder
//   update_bench list URL CA
//       the pack list download and parse
//   update_bench parse FILE
//       the parse alone, of a pack list saved in FILE
//
// URL is the pack list's URL (https://127.0.0.1:PORT/soundpacklist.php), CA the PEM file to trust.
// Each prints one line "result key=value ...": the time the step took, what it did, and the
// process's resident memory (now and at its peak, from /proc/self/status).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/fs/fs.h"
#include "updater/steps/compare.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"
#include "updater/trust/manifest.h"

namespace {

using namespace packsync;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// VmRSS and VmHWM in KiB; 0 where the system has no /proc.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return 0;
}

// The bytes this process has read with read() and its kin so far (rchar of /proc/self/io).
long long read_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

void print_memory() { std::printf(" rss_kib=%ld peak_kib=%ld\n", status_kib("VmRSS"), status_kib("VmHWM")); }

settings pack_settings(const std::string& url, const std::string& ca) {
  settings s = build_settings();
  s.pack_list_url = url;
  s.ca_bundle = ca;
  return s;
}

int pass(const std::string& url, const std::string& ca, const std::string& folder, const std::string& list,
         bool sync, long inflight, bool warm, const std::string& manifest) {
  run_state st;
  st.settings = pack_settings(url, ca);
  if (!manifest.empty()) {
    auto m = pack_manifest::parse(fs::read_all(manifest), st.settings.fold_case);
    if (!m) throw std::runtime_error(manifest + " is no pack manifest");
    st.manifest = std::make_shared<const pack_manifest>(std::move(*m));
  }
  if (inflight > 0) st.settings.transfers_in_flight = inflight;
  if (warm) {
    get_files(st);
    if (st.prg.read().failed) throw std::runtime_error("the pack list did not arrive");
    st.files.clear();
  }
  st.folder = folder;
  std::ifstream in(list);
  if (!in) throw std::runtime_error("cannot read " + list);
  std::string line;
  for (int i = 0; i < 10'000'000 && std::getline(in, line); ++i)
    if (line.ends_with('/'))
      st.files.push_back({line.substr(0, line.size() - 1), directory_stamp, "directory"});
    else if (!line.empty())
      st.files.push_back({line, 1'600'000'000.0, "create"});
  fs::replacement::set_sync(sync);

  const auto start = clock_type::now();
  update_pack(st);
  const double elapsed = seconds_since(start);

  std::size_t ok = 0;
  for (const auto& l : st.log) ok += l.starts_with("Success!");
  std::printf("result seconds=%.6f files=%zu ok=%zu failed=%zu inflight=%ld", elapsed, st.files.size(), ok,
              st.log.size() - ok, st.settings.transfers_in_flight);
  print_memory();
  return ok == st.files.size() ? 0 : 1;
}

int whole_run(const std::string& url, const std::string& ca, const std::string& folder, const std::string& data) {
  run_state st;
  st.settings = pack_settings(url, ca);
  if (!data.empty()) st.settings.sequence_store = data + "/pack-sequences.txt";
  st.folder = folder;
  const auto start = clock_type::now();
  get_files(st);
  if (st.prg.read().failed) throw std::runtime_error("the pack list did not arrive: " + st.prg.read().text);
  const long long before = read_bytes();
  const auto compared = clock_type::now();
  load_local(st);
  const double compare_s = seconds_since(compared);
  const long long local_read = read_bytes() - before;
  if (st.prg.read().failed) throw std::runtime_error(st.prg.read().text);
  const std::size_t changes = st.files.size();
  update_pack(st);
  const double elapsed = seconds_since(start);
  std::size_t fetched = 0, failed = 0;
  for (const auto& l : st.log) {
    fetched += l.starts_with("Success! Update ");
    failed += l.starts_with("Error!");
  }
  std::printf("result seconds=%.6f compare_seconds=%.6f local_read_bytes=%lld changes=%zu fetched=%zu failed=%zu "
              "manifest=%d",
              elapsed, compare_s, local_read, changes, fetched, failed, st.manifest ? 1 : 0);
  print_memory();
  return failed == 0 ? 0 : 1;
}

int list(const std::string& url, const std::string& ca) {
  run_state st;
  st.settings = pack_settings(url, ca);
  const auto start = clock_type::now();
  get_files(st);
  const double elapsed = seconds_since(start);
  const auto r = st.prg.read();
  std::printf("result seconds=%.6f entries=%zu failed=%d", elapsed, st.files.size(), r.failed ? 1 : 0);
  print_memory();
  return r.failed ? 1 : 0;
}

int parse(const std::string& file) {
  const std::string body = fs::read_all(file);
  const auto start = clock_type::now();
  const auto entries = parse_pack_list(body);
  const double elapsed = seconds_since(start);
  std::printf("result seconds=%.6f bytes=%zu entries=%zu", elapsed, body.size(), entries ? entries->size() : 0);
  print_memory();
  return entries ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "pass" && argc >= 6) {
      bool sync = false;
      bool warm = false;
      long inflight = 0;
      std::string manifest;
      bool usable = true;
      for (int i = 6; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "sync")
          sync = true;
        else if (a == "warm")
          warm = true;
        else if (a.starts_with("inflight="))
          inflight = std::stol(std::string(a.substr(9)));
        else if (a.starts_with("manifest="))
          manifest = std::string(a.substr(9));
        else
          usable = false;
      }
      if (usable) return pass(argv[2], argv[3], argv[4], argv[5], sync, inflight, warm, manifest);
    }
    if (mode == "run" && argc == 5) return whole_run(argv[2], argv[3], argv[4], "");
    if (mode == "run" && argc == 6 && std::string_view(argv[5]).starts_with("data="))
      return whole_run(argv[2], argv[3], argv[4], std::string(argv[5] + 5));
    if (mode == "list" && argc == 4) return list(argv[2], argv[3]);
    if (mode == "parse" && argc == 3) return parse(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: update_bench pass URL CA FOLDER LIST [sync] [inflight=N] [warm] [manifest=FILE] | run URL CA FOLDER [data=DATA] | "
               "list URL CA | parse FILE\n");
  return 2;
}
