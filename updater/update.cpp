#include "updater/update.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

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

enum class outcome : unsigned char { pending, success, failure, silent };

bool is_download(const entry& e) { return e.kind == "create" || e.kind == "update"; }

const prefixes* lines_of(const entry& e) {
  return is_download(e)            ? &download_lines
         : e.kind == "directory" ? &directory_lines
         : e.kind == "delete"    ? &delete_lines
                                 : nullptr;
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

// The entry's path as the file system tells names apart, "/" between components, to find entries
// that touch the same place.
std::string place_of(const entry& e, bool fold_case) {
  std::string key = e.path;
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (fold_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// Every place above `key`: "a/b/c" gives "a" and "a/b".
template <typename Visit>
void for_each_parent(const std::string& key, Visit visit) {
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) visit(key.substr(0, at));
}

// The update pass. Downloads run many at once; everything else happens on this thread in list
// order. An entry waits while a download in flight touches its place (the same path, a folder
// above it or a path below it), so each entry meets the folder as a one-by-one pass would have
// left it: a folder's own entry comes before the files in it, so it is made before their
// downloads start, and a file whose folder is missing still fails.
class update_run {
 public:
  explicit update_run(run_state& st) : st_(st), n_(st.files.size()), results_(n_, outcome::pending) {}
  // The transfers in flight point into the jobs, so none may outlive them.
  ~update_run() { abandon(); }
  update_run(const update_run&) = delete;
  update_run& operator=(const update_run&) = delete;

  void run() {
    size_t x = 0;
    while (x < n_ || !jobs_.empty()) {
      if (stopped()) return abandon();
      for (; x < n_; ++x) {
        if (stopped()) return abandon();
        const entry& e = st_.files[x];
        if (is_download(e) && client_ && jobs_.size() >= client_->room()) break;
        if (touches_download(e)) break;
        begin(x);
      }
      if (!jobs_.empty()) {
        for (const http_client::ended& end : client_->wait()) finish(end);
      }
    }
    st_.prg.finish();
  }

 private:
  // A download in flight: its target's replacement is opened only once a 2xx head has arrived,
  // so a request that fails before leaves nothing behind.
  struct job {
    size_t index = 0;
    std::string local;
    std::string place;
    int requests = 0;
    std::optional<fs::replacement> out;
    bool open_failed = false;
    http_client::handlers h;
  };

  bool stopped() const { return st_.stop.load(std::memory_order_acquire) != 0; }

  // Close: every transfer ends now, and dropping the jobs removes their replacements, so every
  // target keeps its old content and nothing more is done.
  void abandon() {
    if (client_) client_->cancel_all();
    jobs_.clear();
  }

  bool touches_download(const entry& e) const {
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
      record(x, lines == &directory_lines ? make_directory(st_, e) : delete_file(st_, e));
    } catch (...) {
      record(x, outcome::failure);
    }
  }

  void start_download(size_t x) {
    const entry& e = st_.files[x];
    auto j = std::make_unique<job>();
    j->index = x;
    j->local = local_path(st_, e.path);
    // A folder stands where the pack has a file: it is left alone, and nothing is fetched for it.
    if (fs::is_directory(j->local)) return record(x, outcome::failure);
    j->place = place_of(e, st_.settings.fold_case);
    job& ref = *j;
    ref.h.on_head = [&ref](const http_head& head) {
      if (!is_success(head.status)) return false;
      try {
        ref.out.emplace(ref.local);
      } catch (...) {
        ref.open_failed = true;
      }
      return !ref.open_failed;
    };
    ref.h.on_chunk = [&ref](std::string_view chunk, std::uint64_t) {
      if (!ref.out) return false;
      ref.out->write(chunk);
      return true;
    };
    if (!client_) client_ = st_.client ? st_.client : (st_.client = std::make_shared<http_client>(http_options_for(st_.settings)));
    send(ref);
    busy_.insert(ref.place);
    for_each_parent(ref.place, [&](const std::string& parent) { ++above_busy_[parent]; });
    jobs_.emplace(x, std::move(j));
  }

  // No file is asked for more than twice, whoever makes the second try.
  static constexpr int max_requests = 2;

  void send(job& j) {
    client_->start(j.index, file_url(st_.settings.pack_list_url, st_.files[j.index].path), j.h, max_requests - j.requests);
  }

  void finish(const http_client::ended& end) {
    auto it = jobs_.find(end.id);
    if (it == jobs_.end()) return;
    job& j = *it->second;
    j.requests += std::max(end.requests, 1);
    // One broken connection must not cost the files that were merely riding on it.
    if (end.how == http_client::ending::broken && j.requests < max_requests && !j.open_failed) {
      j.out.reset();
      try {
        send(j);
        return;
      } catch (...) {
        // counts as the failure it was
      }
    }
    outcome result = outcome::failure;
    if (end.how == http_client::ending::complete && is_success(end.head.status) && j.out) {
      try {
        j.out->commit();
        result = outcome::success;
        try {
          stamp_file(j.local, st_.files[j.index].stamp);
        } catch (const fs::fs_error&) {
          // The new content is in place; a time left as written only makes the next run fetch it again.
        }
      } catch (...) {
        result = outcome::failure;
      }
    }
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
        st_.log.push_back(make(r == outcome::success ? lines->success : lines->failure, e.path));
      } catch (...) {
        // Only running out of memory for a log line gets here; the pass still goes on.
      }
    }
    // The share of entries done; 100 is left for the end.
    if (finished_ < n_) st_.prg.set(percent(static_cast<double>(finished_), static_cast<double>(n_)));
  }

  run_state& st_;
  const size_t n_;
  std::vector<outcome> results_;
  size_t finished_ = 0;
  size_t logged_ = 0;
  std::shared_ptr<http_client> client_;
  std::unordered_map<size_t, std::unique_ptr<job>> jobs_;
  // The places of the downloads in flight, and every folder above them with how many.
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
