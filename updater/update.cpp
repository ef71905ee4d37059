#include "updater/update.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "updater/fs.h"
#include "updater/https.h"
#include "updater/retry.h"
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

enum class outcome : unsigned char { pending, success, failure, silent };

bool is_download(const entry& e) { return e.kind == "create" || e.kind == "update"; }

const prefixes* lines_of(const entry& e) {
  return is_download(e)            ? &download_lines
         : e.kind == "directory" ? &directory_lines
         : e.kind == "delete"    ? &delete_lines
                                 : nullptr;
}

// The entry's path as the file system tells names apart, "/" between components, to find entries
// that touch the same place.
std::string place_of(const entry& e, bool fold_case) {
  std::string key = e.path;
  for (char& c : key)
    if (c == '\\') c = '/';
  return fold_case ? fs::fold_case(key) : key;
}

// Every place above `key`: "a/b/c" gives "a" and "a/b".
template <typename Visit>
void for_each_parent(const std::string& key, Visit visit) {
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) visit(key.substr(0, at));
}

// Raised by the gate once Close has been pressed: nothing more may change.
struct closed {};

// The update pass. Downloads run many at once; everything else happens on this thread in list
// order. An entry waits while a download in flight touches its place (the same path, a folder
// above it or a path below it), so each entry meets the folder as a one-by-one pass would have
// left it: a folder's own entry comes before the files in it, so it is made before their
// downloads start, and a file whose folder is missing still fails. A download that fails at the
// connection, and a replacement or deletion of a file another program holds open, wait and are
// tried again (updater/retry.h says when) while the other entries go on.
class update_run {
 public:
  explicit update_run(run_state& st)
      : st_(st), policy_(st.settings.retry), n_(st.files.size()), results_(n_, outcome::pending) {}
  // The transfers in flight point into the jobs, so none may outlive them.
  ~update_run() { abandon(); }
  update_run(const update_run&) = delete;
  update_run& operator=(const update_run&) = delete;

  void run() {
    try {
      pass();
      gate([&] { st_.prg.finish(); });
    } catch (const closed&) {
      abandon();
    }
  }

 private:
  enum class phase : unsigned char { in_flight, waiting, held };

  // An entry that is not done at once: a download (in flight, or waiting for its next try) or a
  // held replacement or deletion. Its target's replacement is opened only once a 2xx head has
  // arrived, so a request that fails before leaves nothing behind.
  struct job {
    size_t index = 0;
    std::string local;
    std::string place;
    bool download = true;
    phase now = phase::in_flight;
    retry_clock::time_point due{};
    file_tries tries;
    // A held replacement or deletion: since when, and how often it was tried.
    retry_clock::time_point held_since{};
    int held_tries = 0;
    std::optional<fs::replacement> out;
    // The bytes in `out`, of the version `version` names (an etag or a date), and where the
    // request in flight asked to start.
    std::uint64_t written = 0;
    std::string version;
    std::uint64_t asked_from = 0;
    bool open_failed = false;
    http_client::handlers h;
  };

  bool stopped() const { return st_.stop.load(std::memory_order_acquire) != 0; }

  // Every change the pass makes to the folder, the log or the progress goes through here, so that
  // after Close nothing more changes, whatever the pass was doing when it came.
  template <typename Effect>
  void gate(Effect effect) {
    if (stopped()) throw closed{};
    effect();
  }

  void pass() {
    size_t x = 0;
    last_heard_ = retry_clock::now();
    while (x < n_ || !jobs_.empty()) {
      if (stopped()) throw closed{};
      for (; x < n_; ++x) {
        if (stopped()) throw closed{};
        const entry& e = st_.files[x];
        if (is_download(e) && client_ && in_flight_ >= client_->room()) break;
        if (touches_busy(e)) break;
        begin(x);
      }
      if (jobs_.empty()) continue;
      retry_due();
      give_up_if_gone();
      if (in_flight_ > 0) {
        for (const http_client::ended& end : client_->wait()) finish(end);
      } else if (!jobs_.empty()) {
        nap();
      }
    }
  }

  // Close: every transfer ends now, and dropping the jobs removes their replacements, so every
  // target keeps its old content and nothing more is done.
  void abandon() {
    if (client_) client_->cancel_all();
    jobs_.clear();
    in_flight_ = 0;
  }

  // Nothing in flight, only waits: sleep until the next is due, looking at the stop flag often.
  void nap() {
    retry_clock::time_point next = retry_clock::time_point::max();
    for (const auto& [x, j] : jobs_) next = std::min(next, j->due);
    const auto now = retry_clock::now();
    if (next > now) std::this_thread::sleep_for(std::min<retry_clock::duration>(next - now, std::chrono::milliseconds(50)));
  }

  bool touches_busy(const entry& e) const {
    if (jobs_.empty()) return false;
    const std::string key = place_of(e, st_.settings.fold_case);
    if (busy_.contains(key) || above_busy_.contains(key)) return true;
    bool hit = false;
    for_each_parent(key, [&](const std::string& parent) { hit = hit || busy_.contains(parent); });
    return hit;
  }

  void begin(size_t x) {
    const entry& e = st_.files[x];
    const prefixes* lines = lines_of(e);
    if (!lines) return record(x, outcome::silent);
    if (!stays_inside(e.path)) return record(x, outcome::failure);
    try {
      if (is_download(e)) return start_download(x);
      if (lines == &directory_lines) {
        outcome result = outcome::silent;
        const std::string local = local_path(st_, e.path);
        if (!fs::exists(local)) {
          gate([&] { fs::make_folder(local); });
          result = outcome::success;
        }
        return record(x, result);
      }
      auto j = make_job(x);
      j->download = false;
      if (try_delete(*j)) return record(x, outcome::success);
      hold(std::move(j));
    } catch (const closed&) {
      throw;
    } catch (...) {
      record(x, outcome::failure);
    }
  }

  std::unique_ptr<job> make_job(size_t x) {
    auto j = std::make_unique<job>();
    j->index = x;
    j->local = local_path(st_, st_.files[x].path);
    j->place = place_of(st_.files[x], st_.settings.fold_case);
    return j;
  }

  // Only files: a folder that the pack no longer holds stays, with its failure line. True when
  // deleted, false when held by another program; any other failure throws.
  bool try_delete(job& j) {
    try {
      gate([&] { fs::remove_file(j.local); });
      return true;
    } catch (const fs::fs_error& e) {
      if (!e.held()) throw;
      return false;
    }
  }

  // True when in place, false when held by another program; any other failure throws.
  bool try_commit(job& j) {
    try {
      gate([&] { j.out->commit(); });
    } catch (const fs::fs_error& e) {
      if (!e.held()) throw;
      return false;
    }
    try {
      stamp_file(j.local, st_.files[j.index].stamp);
    } catch (const fs::fs_error&) {
      // The new content is in place; a time left as written only makes the next run fetch it again.
    }
    return true;
  }

  // The first try of a replacement or deletion found the file held: it waits, the others go on.
  void hold(std::unique_ptr<job> j) {
    j->now = phase::held;
    j->held_since = retry_clock::now();
    j->held_tries = 1;
    if (!schedule_held(*j)) return record(j->index, outcome::failure);
    keep(std::move(j));
  }

  bool schedule_held(job& j) {
    const auto wait = held_wait(policy_, j.held_tries, j.held_since, retry_clock::now());
    if (!wait) return false;
    j.due = retry_clock::now() + *wait;
    return true;
  }

  void keep(std::unique_ptr<job> j) {
    busy_.insert(j->place);
    for_each_parent(j->place, [&](const std::string& parent) { ++above_busy_[parent]; });
    const size_t x = j->index;
    jobs_.emplace(x, std::move(j));
  }

  void start_download(size_t x) {
    auto j = make_job(x);
    // A folder stands where the pack has a file: it is left alone, and nothing is fetched for it.
    // After the server has gone silent for good, nothing more is asked of it.
    if (gone_ || fs::is_directory(j->local)) return record(x, outcome::failure);
    job& ref = *j;
    ref.h.on_head = [&ref](const http_head& head) { return take_head(ref, head); };
    ref.h.on_chunk = [&ref](std::string_view chunk, std::uint64_t) {
      if (!ref.out) return false;
      ref.out->write(chunk);
      ref.written += chunk.size();
      return true;
    };
    if (!client_) client_ = st_.client ? st_.client : (st_.client = std::make_shared<http_client>(http_options_for(st_.settings)));
    send(ref);
    keep(std::move(j));
  }

  // Whether the body that follows is written: the rest of the version begun (a 206 from where it
  // was asked), or the whole file (any 2xx), which starts the replacement over, so that bytes of
  // two versions never meet in one file.
  static bool take_head(job& j, const http_head& head) {
    if (j.asked_from > 0 && head.status == 206 && head.range_start == j.asked_from && j.out) return true;
    j.out.reset();
    j.written = 0;
    j.version.clear();
    if (!is_success(head.status) || head.status == 206) return false;
    // Only a strong validator may stand in If-Range.
    j.version = !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
    try {
      j.out.emplace(j.local);
    } catch (...) {
      j.open_failed = true;
    }
    return !j.open_failed;
  }

  void send(job& j) {
    http_range range;
    if (j.out && j.written > 0 && !j.version.empty()) range = {j.written, j.version};
    j.asked_from = range.from;
    client_->start(j.index, file_url(st_.settings.pack_list_url, st_.files[j.index].path), j.h, range);
    j.now = phase::in_flight;
    ++in_flight_;
  }

  static try_end end_of(const http_client::ended& end, const job& j) {
    using ending = http_client::ending;
    switch (end.how) {
      case ending::complete:
        if (end.head.status == 503 || end.head.status == 429) return try_end::busy;
        return is_success(end.head.status) && j.out ? try_end::success : try_end::failed;
      case ending::abandoned:
        // a 206 that does not fit what was asked: the whole file, next time
        if (end.head.status == 206 && !j.open_failed) return try_end::broken;
        if (end.head.status == 503 || end.head.status == 429) return try_end::busy;
        return try_end::failed;
      case ending::unreached:
        return try_end::unreached;
      case ending::broken:
        return try_end::broken;
      default:
        return try_end::failed;
    }
  }

  void finish(const http_client::ended& end) {
    auto it = jobs_.find(end.id);
    if (it == jobs_.end() || it->second->now != phase::in_flight) return;
    --in_flight_;
    job& j = *it->second;
    if (end.how != http_client::ending::unreached) last_heard_ = retry_clock::now();
    const try_end how = end_of(end, j);
    if (how == try_end::success) {
      bool in_place = false;
      try {
        in_place = try_commit(j);
      } catch (const closed&) {
        throw;
      } catch (...) {
        return done(it, outcome::failure);
      }
      if (in_place) return done(it, outcome::success);
      j.now = phase::held;
      j.held_since = retry_clock::now();
      j.held_tries = 1;
      if (!schedule_held(j)) done(it, outcome::failure);
      return;
    }
    const next_try next = after_try(policy_, j.tries, how, end.head.retry_after);
    // A body that cannot be resumed is asked for whole.
    if (j.version.empty()) {
      j.out.reset();
      j.written = 0;
    }
    if (!next.again) return done(it, outcome::failure);
    j.now = phase::waiting;
    j.due = retry_clock::now() + next.wait;
  }

  // Downloads waiting for their next try and held files whose wait is over.
  void retry_due() {
    const auto now = retry_clock::now();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      job& j = *it->second;
      auto here = it++;
      if (j.now == phase::in_flight || j.due > now) continue;
      if (j.now == phase::waiting) {
        if (in_flight_ >= client_->room()) continue;
        try {
          send(j);
        } catch (...) {
          done(here, outcome::failure);
        }
        continue;
      }
      bool in_place = false;
      try {
        in_place = j.download ? try_commit(j) : try_delete(j);
      } catch (const closed&) {
        throw;
      } catch (...) {
        done(here, outcome::failure);
        continue;
      }
      ++j.held_tries;
      if (in_place) {
        done(here, outcome::success);
      } else if (!schedule_held(j)) {
        // dropping the replacement removes its temporary file; the old file stays as it was
        done(here, outcome::failure);
      }
    }
  }

  // The server has sent nothing for too long: every download still waiting fails now, rather
  // than one time-out after another.
  void give_up_if_gone() {
    if (!client_) return;
    const auto heard = std::max(last_heard_, client_->last_heard());
    if (!server_gone(policy_, heard, retry_clock::now())) return;
    std::vector<size_t> gone;
    for (const auto& [x, j] : jobs_)
      if (j->download && j->now != phase::held) gone.push_back(x);
    if (gone.empty()) return;
    gone_ = true;
    client_->cancel_all();
    in_flight_ = 0;
    std::sort(gone.begin(), gone.end());
    for (size_t x : gone) done(jobs_.find(x), outcome::failure);
  }

  void done(std::unordered_map<size_t, std::unique_ptr<job>>::iterator it, outcome result) {
    job& j = *it->second;
    const size_t x = j.index;
    busy_.erase(j.place);
    for_each_parent(j.place, [&](const std::string& parent) {
      if (auto p = above_busy_.find(parent); p != above_busy_.end() && --p->second == 0) above_busy_.erase(p);
    });
    jobs_.erase(it);
    record(x, result);
  }

  // Lines go into the log in list order, as soon as every entry before them has its own.
  void record(size_t x, outcome result) {
    results_[x] = result;
    ++finished_;
    for (; logged_ < n_ && results_[logged_] != outcome::pending; ++logged_) {
      const outcome r = results_[logged_];
      if (r == outcome::silent) continue;
      const entry& e = st_.files[logged_];
      const prefixes* lines = lines_of(e);
      try {
        std::string line = make(r == outcome::success ? lines->success : lines->failure, e.path);
        gate([&] { st_.log.push_back(std::move(line)); });
      } catch (const closed&) {
        throw;
      } catch (...) {
        // Only running out of memory for a log line gets here; the pass still goes on.
      }
    }
    // The share of entries done; 100 is left for the end.
    if (finished_ < n_) gate([&] { st_.prg.set(percent(static_cast<double>(finished_), static_cast<double>(n_))); });
  }

  run_state& st_;
  const retry_policy policy_;
  const size_t n_;
  std::vector<outcome> results_;
  size_t finished_ = 0;
  size_t logged_ = 0;
  std::size_t in_flight_ = 0;
  retry_clock::time_point last_heard_{};
  bool gone_ = false;
  std::shared_ptr<http_client> client_;
  std::unordered_map<size_t, std::unique_ptr<job>> jobs_;
  // The places of the entries not yet done, and every folder above them with how many.
  std::unordered_set<std::string> busy_;
  std::unordered_map<std::string, int> above_busy_;
};

}  // namespace

void update_pack(run_state& st) {
  st.prg.set(0);
  try {
    update_run(st).run();
  } catch (...) {
    // Only running out of memory gets here; what is done is done, and the step still ends.
    if (st.stop.load() == 0) st.prg.finish();
  }
}

}  // namespace packsync
