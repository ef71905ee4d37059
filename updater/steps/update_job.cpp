// One entry of the update pass that is not done at once: a download with its replacement, the
// resume of a broken transfer by range, and the waits for a file another program holds open.
#include "updater/steps/update_run.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "updater/fs/fs.h"
#include "updater/net/https.h"
#include "updater/steps/client.h"
#include "updater/steps/retry.h"
#include "updater/steps/settings.h"
#include "updater/steps/stamp_file.h"

namespace packsync::update_detail {

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Only files: a folder that the pack no longer holds stays, with its failure line. True when
// deleted, false when held by another program; any other failure throws.
bool update_run::try_delete(job& j) {
  try {
    gate([&] { fs::remove_file(j.local); });
    return true;
  } catch (const fs::fs_error& e) {
    if (!e.held()) throw;
    return false;
  }
}

// True when in place, false when held by another program; any other failure throws.
bool update_run::try_commit(job& j) {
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
// False when it may not wait at all.
bool update_run::start_holding(job& j) {
  j.now = phase::held;
  j.held_since = retry_clock::now();
  j.held_tries = 1;
  return schedule_held(j);
}

void update_run::hold(std::unique_ptr<job> j) {
  if (!start_holding(*j)) return record(j->index, outcome::failure);
  keep(std::move(j));
}

bool update_run::schedule_held(job& j) {
  const auto wait = held_wait(policy_, j.held_tries, j.held_since, retry_clock::now());
  if (!wait) return false;
  j.due = retry_clock::now() + *wait;
  return true;
}

void update_run::start_download(size_t x) {
  auto j = make_job(x);
  // A folder stands where the pack has a file: it is left alone, and nothing is fetched for it.
  // After the server has gone silent for good, nothing more is asked of it.
  if (gone_ || fs::is_directory(j->local)) return record(x, outcome::failure);
  // With the host's key built in, only what its signed manifest lists is fetched.
  if (st_.manifest) j->expected = st_.manifest->find(st_.files[x].path);
  if (!j->expected && !st_.settings.pack_key.empty()) return record(x, outcome::failure);
  if (j->expected) j->hash = hasher_.open();
  job& ref = *j;
  ref.h.on_head = [this, &ref](const http_head& head) { return take_head(ref, head); };
  ref.h.on_chunk = [this, &ref](std::string_view chunk, std::uint64_t) {
    if (!ref.out) return false;
    if (ref.expected) {
      // More bytes than the file has: an error page or another file; the rest is not worth having.
      if (ref.written + chunk.size() > ref.expected->size) {
        ref.mismatch = true;
        return false;
      }
      hasher_.feed(ref.hash, chunk);
    }
    ref.out->write(chunk);
    ref.written += chunk.size();
    return true;
  };
  if (!client_) client_ = run_client(st_);
  send(ref);
  keep(std::move(j));
}

// Whether the body that follows is written: the rest of the version begun (a 206 from where it
// was asked), or the whole file (any 2xx), which starts the replacement over, so that bytes of
// two versions never meet in one file.
bool update_run::take_head(job& j, const http_head& head) {
  if (j.asked_from > 0 && head.status == 206 && head.range_start == j.asked_from && j.out) return true;
  j.out.reset();
  j.written = 0;
  j.version.clear();
  if (j.hash) hasher_.reset(j.hash);
  j.mismatch = false;
  if (!is_success(head.status) || head.status == 206) return false;
  if (j.expected && head.content_length && *head.content_length != j.expected->size) {
    j.mismatch = true;
    return false;
  }
  // Only a strong validator may stand in If-Range.
  j.version = !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
  try {
    j.out.emplace(j.local);
  } catch (...) {
    j.open_failed = true;
  }
  return !j.open_failed;
}

void update_run::send(job& j) {
  http_range range;
  if (j.out && j.written > 0 && !j.version.empty()) range = {j.written, j.version};
  j.asked_from = range.from;
  client_->start(j.index, file_url(st_.settings.pack_list_url, st_.files[j.index].path), j.h, range);
  j.now = phase::in_flight;
  ++in_flight_;
}

// A whole body is exactly the manifest's file: its size and its SHA-256, hashed as it came in.
bool update_run::verified(job& j) {
  if (!j.expected) return true;
  return !j.mismatch && j.written == j.expected->size && hasher_.finish(j.hash) == j.expected->sha256;
}

try_end update_run::end_of(const http_client::ended& end, const job& j) {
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

void update_run::finish(const http_client::ended& end) {
  auto it = jobs_.find(end.id);
  if (it == jobs_.end() || it->second->now != phase::in_flight) return;
  --in_flight_;
  job& j = *it->second;
  if (end.how != http_client::ending::unreached) last_heard_ = retry_clock::now();
  try_end how = end_of(end, j);
  if ((how == try_end::success || j.mismatch) && !verified(j)) {
    // Not the host's bytes (an error page, a cut body, a stale copy): dropped, and the next try,
    // which may reach another edge of a CDN, asks for the whole file again.
    how = try_end::broken;
    j.out.reset();
    j.written = 0;
    j.version.clear();
  }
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
    if (!start_holding(j)) done(it, outcome::failure);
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

}  // namespace packsync::update_detail
