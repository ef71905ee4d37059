#pragma once
// When a download, a replacement or a deletion is tried again, and when the pass gives up: the
// whole policy, in one place. The update pass asks it after every try; the HTTPS client only
// tells what happened.
#include <chrono>
#include <cstddef>
#include <optional>

namespace packsync {

using retry_clock = std::chrono::steady_clock;

struct retry_policy {
  // The wait before the next try of a file whose transfer failed at the connection: first_wait,
  // then twice that after each further failure, never more than longest_wait.
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds longest_wait{16000};
  // Tries that reached the server and broke, per file; the next such failure fails the file.
  int counted_tries = 5;
  // A file whose tries keep breaking (a stall on every try, 60 s each) fails at the first broken
  // try that ends this long after its first one, so it never holds the pass for minutes; and a
  // file that has had nothing added to it for this long since its first try began (or since its
  // partial file last grew) fails then, also in the middle of a try.
  std::chrono::milliseconds counted_for{120000};
  // The pass gives up on every waiting download once the server has sent nothing for this long.
  std::chrono::milliseconds silence_limit{120000};
  // A busy answer is tried again after its Retry-After, but never waits longer than this.
  std::chrono::milliseconds longest_retry_after{30000};
  // The pack list: tried again as a file is, but the step fails once the server has sent nothing
  // for this long (since the step began or since its last answer), so that a player whose server
  // is down gets the failure box after a few tries, not minutes later. A try still waiting for
  // its answer then is given up.
  std::chrono::milliseconds list_patience{15000};
  // A signed manifest and its signature that do not belong together while one of them has just
  // changed are most likely a host copying the pair (one file, then the other): the pack list,
  // the manifest and its signature are asked for once more after this wait, before the refusal.
  std::chrono::milliseconds manifest_recheck{3000};
  // Downloads waiting for their next try, at most; while this many wait, no new one is begun.
  // Each may keep a partial file (closed) for its resume.
  std::size_t most_waiting = 256;
  // A file another program holds open: the replacement or deletion is tried again after
  // held_first_wait, twice as long each time, until held_for has passed since the first try.
  std::chrono::milliseconds held_first_wait{100};
  std::chrono::milliseconds held_for{3000};
};

// How one try of a download ended, as the policy needs to know it.
enum class try_end {
  success,      // a whole 2xx response
  unreached,    // no connection to the server at all (refused, no route, connect time-out, TLS
                // handshake cut off): says nothing about the file
  broken,       // the server was reached and the transfer broke (reset, GOAWAY, stream error, empty
                // reply, partial body, stall)
  busy,         // a status that says "later": see is_busy()
  failed,       // anything else: another status, a local file that cannot be written
};

// A status that asks to be tried again later: 503 and 429, and 502, 504 and 408, which a web
// server in front of a restarting application (nginx before php-fpm) answers for a moment.
bool is_busy(long status);

// One file's tries so far.
struct file_tries {
  int counted = 0;  // tries that reached the server and did not succeed
  int failures = 0; // every failed try, for the back-off
  std::optional<retry_clock::time_point> first_counted;  // when the first counted try ended
};

// What comes after a try: nothing more (the file is done or failed), or another try after `wait`.
struct next_try {
  bool again = false;
  std::chrono::milliseconds wait{0};
};

// After a broken try that made the partial file longer: that is progress, not a failure. It is not
// counted, the time of the counted tries starts again, and the rest is asked for at once.
next_try after_progress(file_tries& f);

next_try after_try(const retry_policy& p, file_tries& f, try_end how,
                   std::optional<std::chrono::seconds> retry_after = std::nullopt,
                   retry_clock::time_point now = retry_clock::now());

// Whether the pack list step gives up: the server has sent nothing since `last_heard` (or the
// step's beginning, whichever is later) for longer than list_patience, or will not have by `at`.
bool list_given_up(const retry_policy& p, retry_clock::time_point last_heard, retry_clock::time_point at);

// Whether the pass gives up on every download still waiting: nothing has come from the server
// since `last_heard` for longer than the policy allows.
bool server_gone(const retry_policy& p, retry_clock::time_point last_heard, retry_clock::time_point now);

// The wait before the `nth` try (counted from 1) of a held replacement or deletion, or nothing
// once the held file has been waited on long enough since `first`.
std::optional<std::chrono::milliseconds> held_wait(const retry_policy& p, int nth, retry_clock::time_point first,
                                                   retry_clock::time_point now);

}  // namespace packsync
