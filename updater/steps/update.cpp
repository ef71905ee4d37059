// The update pass's scheduling and log order: which entry starts when, what waits for a download
// in flight, and the log lines and progress in list order; one download or held file is in
// update_job.cpp.
#include "updater/steps/update.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "updater/fs/fs.h"
#include "updater/net/https.h"
#include "updater/steps/deletions.h"
#include "updater/steps/pack_path.h"
#include "updater/steps/partials.h"
#include "updater/steps/retry.h"
#include "updater/steps/settings.h"
#include "updater/steps/text.h"
#include "updater/steps/update_run.h"
#include "updater/steps/windows_names.h"

namespace packsync {

namespace update_detail {

namespace {

struct prefixes {
  const char* success;
  const char* failure;
};

constexpr prefixes download_lines{"Success! Update ", "Error! Couldn't update "};
constexpr prefixes directory_lines{"Success! Create directory ", "Error! Could not create directory "};
constexpr prefixes delete_lines{"Success! Delete ", "Error! Unable to delete "};
// Not an error: whatever is still inside (the player's own files, a link, a file the player chose
// to keep) stays, and so does the folder, on every run, without anything to mend.
constexpr const char* kept_line = "Kept directory, as there are still files in it that aren't part of the pack: ";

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

}  // namespace

void update_run::run() {
  try {
    pass();
    gate([&] { st_.prg.finish(); });
  } catch (const closed&) {
    abandon();
  }
}

void update_run::pass() {
  size_t x = 0;
  // The downloads not yet begun, for the client to judge whether one more connection pays.
  std::size_t downloads_ahead = static_cast<std::size_t>(std::count_if(st_.files.begin(), st_.files.end(), is_download));
  last_heard_ = retry_clock::now();
  while (x < n_ || !jobs_.empty()) {
    if (stopped()) throw closed{};
    // Tries that are due go first: they take the room in flight before new entries do.
    if (!jobs_.empty()) retry_due();
    for (; x < n_; ++x) {
      if (stopped()) throw closed{};
      const entry& e = st_.files[x];
      // While many wait for their next try, no more are begun: what waits stays bounded.
      if (is_download(e) && ((client_ && in_flight_ >= client_->room()) || waiting_ >= policy_.most_waiting)) break;
      if (touches_busy(e)) break;
      begin(x);
      downloads_ahead -= is_download(e);
    }
    if (jobs_.empty()) continue;
    give_up_if_gone();
    give_up_stalled();
    if (in_flight_ > 0) {
      client_->ahead(downloads_ahead + waiting_);
      for (const http_client::ended& end : client_->wait()) finish(end);
    } else if (!jobs_.empty()) {
      nap();
    }
  }
}

// Close: every transfer ends now, and dropping the jobs removes their replacements, so every
// target keeps its old content and nothing more is done.
void update_run::abandon() {
  if (client_) client_->cancel_all();
  jobs_.clear();
  in_flight_ = 0;
  waiting_ = 0;
}

// Nothing in flight, only waits: sleep until the next is due, looking at the stop flag often.
void update_run::nap() {
  retry_clock::time_point next = retry_clock::time_point::max();
  for (const auto& [x, j] : jobs_) next = std::min(next, j->due);
  const auto now = retry_clock::now();
  if (next > now) std::this_thread::sleep_for(std::min<retry_clock::duration>(next - now, std::chrono::milliseconds(50)));
}

bool update_run::touches_busy(const entry& e) const {
  if (jobs_.empty()) return false;
  const std::string key = place_of(e, st_.settings.fold_case);
  if (busy_.contains(key) || above_busy_.contains(key)) return true;
  bool hit = false;
  for_each_parent(key, [&](const std::string& parent) { hit = hit || busy_.contains(parent); });
  return hit;
}

void update_run::begin(size_t x) {
  const entry& e = st_.files[x];
  const prefixes* lines = lines_of(e);
  if (!lines) return record(x, outcome::silent);
  if (e.refused || !stays_inside(e.path)) return record(x, outcome::failure);
  // A pack name that Windows cannot hold fails on its own, with nothing fetched: made through the
  // system it would land on another file ("door.wav." on "door.wav"), or where no program of the
  // player's can open it. A local file of such a name is deleted by its exact name.
  if (e.kind != "delete" && windows_cannot_hold(e.path)) return record(x, outcome::failure);
  try {
    if (is_download(e)) return start_download(x);
    if (lines == &directory_lines) {
      outcome result = outcome::silent;
      const std::string local = local_path(st_, e.path);
      if (!fs::exists(local)) {
        gate([&] { fs::make_folder(local); });
        made_.insert(place_of(e, st_.settings.fold_case));
        result = outcome::success;
      }
      return record(x, result);
    }
    auto j = make_job(x);
    j->download = false;
    // Never a file or folder that this run has just put in place: whatever spelling led here,
    // the player would lose what the pack was to give them.
    if (made_.contains(j->place)) return record(x, outcome::failure);
    if (is_folder_deletion(e)) {
      const fs::kind here = fs::what_itself(j->local);
      // A pack folder that the player moved elsewhere and left a link for: what is behind the
      // link is not ours to judge, and the link stays with it.
      if (here == fs::kind::link) return record(x, outcome::kept);
      // Gone, or a file in its place since the comparison: nothing of the pack's to delete.
      if (here != fs::kind::directory) return record(x, outcome::failure);
      // A folder comes after everything in it (the comparison puts it there), so whatever it
      // still holds now is not the pack's. It is looked into, never walked.
      if (!fs::list_names(j->local).empty()) return record(x, outcome::kept);
      j->folder = true;
    }
    if (try_delete(*j)) return record(x, outcome::success);
    hold(std::move(j));
  } catch (const closed&) {
    throw;
  } catch (...) {
    record(x, outcome::failure);
  }
}

std::unique_ptr<update_run::job> update_run::make_job(size_t x) {
  auto j = std::make_unique<job>();
  j->index = x;
  j->local = local_path(st_, st_.files[x].path);
  j->place = place_of(st_.files[x], st_.settings.fold_case);
  return j;
}

void update_run::keep(std::unique_ptr<job> j) {
  busy_.insert(j->place);
  for_each_parent(j->place, [&](const std::string& parent) { ++above_busy_[parent]; });
  const size_t x = j->index;
  jobs_.emplace(x, std::move(j));
}

// Downloads waiting for their next try and held files whose wait is over.
void update_run::retry_due() {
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
void update_run::give_up_if_gone() {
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

// A download that has gained nothing for the policy's counted_for, since its first try began or
// its partial file last grew: the try in flight ends now rather than at its stall time-out, and
// the file fails. Only one the server has answered (bytes of it came, or a try of it was counted):
// one that never reached the server is left to the silence rule above.
void update_run::give_up_stalled() {
  const auto now = retry_clock::now();
  std::vector<size_t> stalled;
  for (const auto& [x, j] : jobs_) {
    if (!j->download || j->now == phase::held || now - j->grew_at < policy_.counted_for) continue;
    const bool heard = j->answered || j->longest > 0 || j->tries.counted > 0;
    if ((j->now == phase::in_flight && heard) || (j->now == phase::waiting && j->tries.counted > 0))
      stalled.push_back(x);
  }
  std::sort(stalled.begin(), stalled.end());
  for (size_t x : stalled) {
    const auto it = jobs_.find(x);
    if (it->second->now == phase::in_flight) {
      client_->cancel(x);
      --in_flight_;
    }
    done(it, outcome::failure);
  }
}

void update_run::done(job_map::iterator it, outcome result) {
  job& j = *it->second;
  if (result == outcome::success && j.download) made_.insert(j.place);
  if (result == outcome::failure && j.download) keep_for_next_run(j);
  if (j.now == phase::waiting) --waiting_;
  const size_t x = j.index;
  busy_.erase(j.place);
  for_each_parent(j.place, [&](const std::string& parent) {
    if (auto p = above_busy_.find(parent); p != above_busy_.end() && --p->second == 0) above_busy_.erase(p);
  });
  jobs_.erase(it);
  record(x, result);
}

// Lines go into the log in list order, as soon as every entry before them has its own.
void update_run::record(size_t x, outcome result) {
  results_[x] = result;
  ++finished_;
  for (; logged_ < n_ && results_[logged_] != outcome::pending; ++logged_) {
    const outcome r = results_[logged_];
    if (r == outcome::silent) continue;
    const entry& e = st_.files[logged_];
    const prefixes* lines = lines_of(e);
    try {
      std::string line = make(r == outcome::success ? lines->success : r == outcome::kept ? kept_line : lines->failure,
                              shown_name(e.path));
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

}  // namespace update_detail

void update_pack(run_state& st) {
  st.prg.set(0);
  try {
    update_detail::update_run(st).run();
  } catch (...) {
    // Only running out of memory gets here; what is done is done, and the step still ends.
    if (st.stop.load() == 0) st.prg.finish();
  }
}

}  // namespace packsync
