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
#include "updater/steps/content_check.h"
#include "updater/steps/partials.h"
#include "updater/steps/retry.h"
#include "updater/steps/settings.h"

namespace packsync::update_detail {

namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// A file, or an empty folder. True when deleted, false when held by another program; any other
// failure throws.
bool update_run::try_delete(job& j) {
  try {
    gate([&] { j.folder ? fs::remove_folder(j.local) : fs::remove_file(j.local); });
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
    if (const auto* t = std::get_if<double>(&st_.files[j.index].stamp))
      fs::stamp_file(j.local, j.expected ? bounded_stamp(*t, j.answer_date) : *t);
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
  // After the server has gone silent for good, nothing more is asked of it.
  if (gone_) return record(x, outcome::failure);
  // With the host's key built in, only what its signed manifest lists is fetched.
  if (st_.manifest) j->expected = st_.manifest->find(st_.files[x].path);
  if (!j->expected && !st_.settings.pack_key.empty()) return record(x, outcome::failure);
  // A folder stands where the pack has a file. An empty one (an older list's folder entry made
  // it) only keeps the file out, so it goes; one that holds something, or a link, is the player's
  // and stays, and nothing is fetched for it.
  if (fs::is_directory(j->local)) {
    if (fs::what_itself(j->local) != fs::kind::directory || !fs::list_names(j->local).empty())
      return record(x, outcome::failure);
    gate([&] { fs::remove_folder(j->local); });
  }
  if (j->expected) j->hash = hasher_.open();
  resume_from_last_run(*j);
  job& ref = *j;
  ref.h.on_head = [this, &ref](const http_head& head) { return take_head(ref, head); };
  ref.h.on_chunk = [this, &ref](std::string_view chunk, std::uint64_t) {
    if (!ref.out) return false;
    // Not a byte beyond what the answer said it brings, or beyond the file's length.
    if (ref.limit && chunk.size() > *ref.limit - ref.written) {
      ref.overrun = true;
      return false;
    }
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
    if (ref.written > ref.longest) {
      ref.longest = ref.written;
      ref.grew_at = retry_clock::now();
    }
    return true;
  };
  if (!client_) client_ = run_client(st_);
  send(ref);
  keep(std::move(j));
}

namespace {

// What may stand in If-Range (RFC 9110 13.1.5): a strong etag; a last-modified date only where
// there is no etag at all and the date is strong, at least 60 s before the response's own date
// (8.8.2.2). A weak etag, or a date that might name two versions, allows no resume.
std::string resume_validator(const http_head& head, bool& is_etag) {
  is_etag = !head.etag.empty();
  if (is_etag) return head.etag.starts_with("W/") ? std::string() : head.etag;
  if (head.modified && head.date && *head.date - *head.modified >= 60) return head.last_modified;
  return {};
}

}  // namespace

// A failed download whose partial file a strong validator names: its bytes wait for the next run
// outside the pack folders (the temporary file beside the target goes with the job).
void update_run::keep_for_next_run(job& j) {
  if (!j.out || j.written == 0 || j.version.empty() || !j.total || j.written >= *j.total || j.overrun || j.mismatch) return;
  try {
    j.out->close_for_now();
  } catch (const fs::fs_error&) {
    return;
  }
  keep_partial(partials_folder(st_.settings), st_.settings.pack_list_url, st_.files[j.index].path, j.out->temporary(),
               {j.version, j.version_is_etag, *j.total, {}, j.written});
}

// What an earlier run kept of this file becomes the start of its partial file, and its first try
// asks for the rest of that version only. Of a file the manifest gives another length it is not
// worth anything.
void update_run::resume_from_last_run(job& j) {
  const std::string folder = partials_folder(st_.settings);
  const std::string& path = st_.files[j.index].path;
  const auto kept = find_partial(folder, st_.settings.pack_list_url, path);
  if (kept && (!j.expected || kept->total == j.expected->size)) {
    try {
      j.out.emplace(j.local);
      fs::read_pieces(kept->bytes, [&](std::string_view piece) {
        j.out->write(piece);
        if (j.hash) hasher_.feed(j.hash, piece);
        return true;
      });
      j.out->close_for_now();
      j.written = j.longest = kept->size;
      j.version = kept->version;
      j.version_is_etag = kept->version_is_etag;
      j.total = kept->total;
    } catch (const fs::fs_error&) {
      drop_partial(j);
    }
  }
  forget_partial(folder, st_.settings.pack_list_url, path);
}

void update_run::drop_partial(job& j) {
  j.out.reset();
  j.written = 0;
  j.version.clear();
  j.total.reset();
  if (j.hash) hasher_.reset(j.hash);
  j.mismatch = false;
}

// Whether the body that follows is written. The rest of the version begun is taken only from a
// 206 that says, in its content-range, that it starts at the byte asked for and belongs to a file
// of the length the first answer gave, and that names the same version; any other 2xx is the
// whole file and starts the replacement over, so that bytes of two versions never meet in one
// file. A busy answer or a 416 to a resume keeps the partial file (finish() decides on a 416).
bool update_run::take_head(job& j, const http_head& head) {
  j.answered = true;
  if (head.date) j.answer_date = head.date;
  j.overrun = false;
  j.limit.reset();
  const bool resuming = j.asked_from > 0 && j.out;
  if (resuming && head.status == 206) {
    const http_content_range& r = head.content_range;
    const bool same_version = j.version == (j.version_is_etag ? head.etag : head.last_modified);
    // Where the first answer gave no length, the same version's 206 tells it.
    if (!head.encoded && same_version && r.first == j.asked_from && r.last && r.total &&
        (r.total == j.total || !j.total) && (!j.expected || *r.total == j.expected->size)) {
      j.total = r.total;
      j.limit = *r.last + 1;
      return true;
    }
    drop_partial(j);
    return false;
  }
  if (resuming && (is_busy(head.status) || head.status == 416)) return false;
  drop_partial(j);
  if (!is_success(head.status) || head.status == 206) return false;
  if (j.expected && head.content_length && *head.content_length != j.expected->size) {
    j.mismatch = true;
    return false;
  }
  // A body that comes encoded is never resumed: its offsets are not the file's.
  if (!head.encoded) {
    j.total = head.content_length;
    j.limit = head.content_length;
    j.version = resume_validator(head, j.version_is_etag);
  }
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
  // Never compressed on the way, so that the bytes written are the file's and can be resumed.
  range.identity = true;
  j.asked_from = range.from;
  j.longest_at_send = j.longest;
  j.answered = false;
  if (j.grew_at == retry_clock::time_point{}) j.grew_at = retry_clock::now();
  client_->start(j.index, file_url(st_.settings.pack_list_url, st_.files[j.index].path), j.h, range);
  if (j.now == phase::waiting) --waiting_;
  j.now = phase::in_flight;
  ++in_flight_;
}

// A whole body is exactly the manifest's file: its size and its SHA-256, hashed as it came in.
bool update_run::verified(job& j) {
  if (!j.expected) return true;
  return !j.mismatch && j.written == j.expected->size && hasher_.finish(j.hash) == j.expected->sha256;
}

// A file is whole only when the bytes written are its length; a 416 to a resume says so when its
// "bytes */TOTAL" is what is written already (the last piece went missing after the last byte).
try_end update_run::end_of(const http_client::ended& end, job& j) {
  using ending = http_client::ending;
  const long status = end.head.status;
  if (end.how == ending::complete || end.how == ending::abandoned) {
    if (j.overrun) {
      drop_partial(j);
      return try_end::broken;
    }
    if (is_busy(status)) return try_end::busy;
    if (status == 416 && j.out && j.asked_from > 0) {
      const http_content_range& r = end.head.content_range;
      if (!r.first && r.total == j.written && (!j.total || j.total == j.written)) return try_end::success;
      drop_partial(j);
      return try_end::broken;
    }
  }
  switch (end.how) {
    case ending::complete:
      if (!is_success(status) || !j.out) return try_end::failed;
      // ended early, as a server may that closes a body without a length: the rest is asked again
      if (j.total && j.written < *j.total) return try_end::broken;
      return try_end::success;
    case ending::abandoned:
      // a 206 that does not fit what was asked: the whole file, next time
      if (status == 206 && !j.open_failed) return try_end::broken;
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
  // Only a final answer is hearing from the server: not a redirect, not a proxy's refusal.
  if (end.answered) last_heard_ = retry_clock::now();
  try_end how = end_of(end, j);
  if ((how == try_end::success || j.mismatch) && !verified(j)) {
    // Not the host's bytes (an error page, a cut body, a stale copy): dropped, and the next try,
    // which may reach another edge of a CDN, asks for the whole file again.
    how = try_end::broken;
    drop_partial(j);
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
  // A 206 that stopped short of the end, as asked: the rest is asked for at once, and that is no
  // failed try.
  if (how == try_end::broken && end.how == http_client::ending::complete && end.head.status == 206 && j.out &&
      j.written > j.asked_from) {
    try {
      j.out->close_for_now();
    } catch (const fs::fs_error&) {
      return done(it, outcome::failure);
    }
    j.now = phase::waiting;
    ++waiting_;
    j.due = retry_clock::now();
    return;
  }
  // A broken try that added to a partial file that can be resumed made progress: no failure.
  const bool progressed = how == try_end::broken && j.out && !j.version.empty() && j.longest > j.longest_at_send;
  const next_try next = progressed ? after_progress(j.tries) : after_try(policy_, j.tries, how, end.head.retry_after);
  // A body that cannot be resumed is asked for whole.
  if (j.version.empty()) drop_partial(j);
  if (!next.again) return done(it, outcome::failure);
  // While it waits the partial file holds no handle and no buffer.
  if (j.out) {
    try {
      j.out->close_for_now();
    } catch (const fs::fs_error&) {
      drop_partial(j);
    }
  }
  j.now = phase::waiting;
  ++waiting_;
  j.due = retry_clock::now() + next.wait;
}

}  // namespace packsync::update_detail
