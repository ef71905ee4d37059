#pragma once
// The update pass's state, shared by its two files (the scheduling and log order in update.cpp,
// one download or held file in update_job.cpp); nothing else includes this, the rest of the
// updater sees only update.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "updater/fs/fs.h"
#include "updater/net/https.h"
#include "updater/steps/retry.h"
#include "updater/steps/state.h"
#include "updater/trust/hash_pipe.h"
#include "updater/trust/manifest.h"

namespace packsync::update_detail {

// `kept`: a folder that the pack no longer holds, left because something is still in it.
enum class outcome : unsigned char { pending, success, failure, silent, kept };

// Raised by the gate once Close has been pressed: nothing more may change.
struct closed {};

// The update pass. Downloads run many at once; everything else happens on this thread in list
// order. An entry waits while a download in flight touches its place (the same path, a folder
// above it or a path below it), so each entry meets the folder as a one-by-one pass would have
// left it: a folder's own entry comes before the files in it, so it is made before their
// downloads start, and a file whose folder is missing still fails. A download that fails at the
// connection, and a replacement or deletion of a file another program holds open, wait and are
// tried again (updater/steps/retry.h says when) while the other entries go on.
class update_run {
 public:
  explicit update_run(run_state& st)
      : st_(st), policy_(st.settings.retry), n_(st.files.size()), results_(n_, outcome::pending) {}
  // The transfers in flight point into the jobs, so none may outlive them.
  ~update_run() { abandon(); }
  update_run(const update_run&) = delete;
  update_run& operator=(const update_run&) = delete;

  void run();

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
    // A deletion of a folder rather than of a file.
    bool folder = false;
    phase now = phase::in_flight;
    retry_clock::time_point due{};
    file_tries tries;
    // A held replacement or deletion: since when, and how often it was tried.
    retry_clock::time_point held_since{};
    int held_tries = 0;
    std::optional<fs::replacement> out;
    // The bytes in `out`, of the version `version` names (a strong etag, or a last-modified date
    // where there is no etag: `version_is_etag` says which), the file's whole length as its
    // first answer gave it (empty when that did not say), where the request in flight asked to
    // start, and how many bytes its answer may bring in all.
    std::uint64_t written = 0;
    std::string version;
    bool version_is_etag = false;
    std::optional<std::uint64_t> total;
    std::uint64_t asked_from = 0;
    std::optional<std::uint64_t> limit;
    // The most bytes the file has held so far, and when that last grew (or its first try began):
    // a try that adds to it is progress, not a failure, and a file that has gained nothing for
    // the policy's counted_for is given up, in the middle of a try too. `longest_at_send` is
    // `longest` when the try in flight began; `answered` says whether it has had a head.
    std::uint64_t longest = 0;
    std::uint64_t longest_at_send = 0;
    retry_clock::time_point grew_at{};
    bool answered = false;
    // The server's Date, as its last answer gave it: what a checked file's time may not pass.
    std::optional<std::int64_t> answer_date;
    // The answer brought more bytes than it said, or than the file has.
    bool overrun = false;
    bool open_failed = false;
    // What the pack manifest says the file is, and the hash of the bytes written so far: a body
    // that is not exactly that is a broken try, never a file.
    const manifest_file* expected = nullptr;
    std::shared_ptr<hash_pipe::stream> hash;
    bool mismatch = false;
    http_client::handlers h;
  };
  using job_map = std::unordered_map<size_t, std::unique_ptr<job>>;

  bool stopped() const { return st_.stop.load(std::memory_order_acquire) != 0; }

  // Every change the pass makes to the folder, the log or the progress goes through here, so that
  // after Close nothing more changes, whatever the pass was doing when it came.
  // Close takes the same lock (close_run), so a change checked before Close is also done
  // before it, and none after it.
  template <typename Effect>
  void gate(Effect effect) {
    const std::lock_guard hold(st_.gate);
    if (stopped()) throw closed{};
    effect();
  }

  // update.cpp: the order of the pass, and the log and progress it leaves.
  void pass();
  void abandon();
  void nap();
  bool touches_busy(const entry& e) const;
  void begin(size_t x);
  std::unique_ptr<job> make_job(size_t x);
  void keep(std::unique_ptr<job> j);
  void retry_due();
  void give_up_if_gone();
  void give_up_stalled();
  void done(job_map::iterator it, outcome result);
  void record(size_t x, outcome result);

  // update_job.cpp: one download with its replacement and range resume, one held file.
  bool try_delete(job& j);
  bool try_commit(job& j);
  bool start_holding(job& j);
  void hold(std::unique_ptr<job> j);
  bool schedule_held(job& j);
  void start_download(size_t x);
  bool take_head(job& j, const http_head& head);
  void drop_partial(job& j);
  void keep_for_next_run(job& j);
  void resume_from_last_run(job& j);
  bool verified(job& j);
  void send(job& j);
  try_end end_of(const http_client::ended& end, job& j);
  void finish(const http_client::ended& end);

  run_state& st_;
  const retry_policy policy_;
  const size_t n_;
  std::vector<outcome> results_;
  size_t finished_ = 0;
  size_t logged_ = 0;
  std::size_t in_flight_ = 0;
  // Downloads waiting for their next try.
  std::size_t waiting_ = 0;
  retry_clock::time_point last_heard_{};
  bool gone_ = false;
  std::shared_ptr<http_client> client_;
  // Before the jobs, so that it outlives their streams.
  hash_pipe hasher_;
  job_map jobs_;
  // The places of the entries not yet done, and every folder above them with how many.
  std::unordered_set<std::string> busy_;
  std::unordered_map<std::string, int> above_busy_;
  // The places this run has put a file or a folder in.
  std::unordered_set<std::string> made_;
};

}  // namespace packsync::update_detail
