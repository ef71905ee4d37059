#pragma once
// The program keeping itself current: the release check that runs beside folder discovery, and
// on the player's Yes the download, its checks, the unpacking and the start of the new version,
// which makes the switch (updater/fs/swap.h) once this process has ended.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "updater/selfupdate/release.h"
#include "updater/steps/progress.h"
#include "updater/steps/state.h"

namespace packsync {

inline const std::string release_refused_text =
    "I found a new version of myself on the server, but it isn't signed the way it should be, so I won't use it. "
    "Please tell the game's staff. I'll carry on and update your soundpack.";
inline const std::string release_damaged_text =
    "The new version I downloaded wasn't right, so I've thrown it away. I'll carry on with this one and update your "
    "soundpack; I'll offer it again next time.";
inline const std::string release_download_text =
    "I couldn't download the new version. I'll carry on with this one and update your soundpack; I'll offer it "
    "again next time.";
inline const std::string release_start_text =
    "The new version wouldn't start, so I'll carry on with this one and update your soundpack.";
inline const std::string release_rolled_back_text =
    "The new version wouldn't start, so I've gone back to this one. I'll carry on and update your soundpack.";
// Followed by the program's folder, then release_read_only_end.
inline const std::string release_read_only_text = "I can't write to the folder I'm in, ";
inline const std::string release_read_only_end =
    ", so I can't update myself there. Please get the new version from your game's website, unpack it into a folder "
    "of your own, such as your Documents folder or the desktop, and start it from there. For now I'll carry on and "
    "update your soundpack.";

// The offer's question and the box after a good download.
std::string release_question(const std::string& offered, const std::string& running);
std::string release_ready_text(const std::string& offered);

// The self-update's part of the run's state, shared like the rest with its worker threads.
struct self_update_state {
  // 0 while the release check runs, 1 once it has ended; its release store publishes what follows.
  std::atomic<int> checked{0};
  release_verdict verdict = release_verdict::none;
  release offer;
  // The download of `offer` and the start of the new version, after the player's Yes.
  progress prg;
  // The program's folder (P in updater/fs/swap.h); empty: the one packsync.exe lies in.
  std::string program_folder;
};

// The release check, on its own worker thread beside folder discovery: with a key built in,
// fetches the release manifest and its signature (together, on the run's client, which the pack
// list then reuses) and judges them. Nothing to say (no key, no manifest, a 404, no network, a
// release that is not newer, or a new version that failed to start just now) ends with `none`
// or `current`. Sets `checked` last. Throws nothing.
void check_release(run_state& st, self_update_state& self);

// Test stops: a test build stops the process (exit status 3) at the named point when
// PACKSYNC_TEST_STOP names it; elsewhere these do nothing.
void test_stop(const std::string& point);

// After the Yes, on a worker thread: downloads the offer into the staging folder (resumed after a
// break, under the retry policy; the gauge follows), checks its size and SHA-256 against the
// signed manifest, unpacks it, starts the new version and waits until it has taken over the
// switch. Ends with self.prg finished, or failed with one of the texts above (the running version
// whole, the staging folder gone). Close (st.stop) ends it early, nothing left behind.
void get_release(run_state& st, self_update_state& self);

// After the box that tells the player the new version is ready: lets the started new version go
// on once this process has ended.
void let_new_version_go(const self_update_state& self) noexcept;

// At the start of every run, before anything else: finishes or undoes a switch that an earlier
// run left, and does the switch itself when this process is the new version started for it.
// Returns the exit status when this process has nothing else to do.
std::optional<int> self_update_at_start() noexcept;

// Whether the start found that a new version had failed to start and the old one was put back:
// the run then says so and offers nothing.
bool rolled_back_at_start() noexcept;

}  // namespace packsync
