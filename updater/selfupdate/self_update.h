#pragma once
// The program keeping itself current: the release check that runs beside folder discovery, and
// on the player's Yes the download, its checks and the unpacking of the new version into a folder
// of its own, which the pointer then puts on trial (updater/fs/versions.h); after the box, the
// launcher starts it in this one's place.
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
inline const std::string release_no_room_text =
    "There isn't enough room on the disk for the new version, so I'll carry on with this one and update your "
    "soundpack; I'll offer it again next time.";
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
  // The program's folder, which holds the launcher and app\; empty: the running launcher's.
  std::string program_folder;
};

// The release check, on its own worker thread beside folder discovery: with a key built in,
// fetches the release manifest and its signature (together, on the run's client, which the pack
// list then reuses) and judges them. Nothing to say (no key, no manifest, a 404, no network, a
// release that is not newer, or a new version that failed to start just now) ends with `none`
// or `current`. Sets `checked` last. Throws nothing.
void check_release(run_state& st, self_update_state& self);

// After the Yes, on a worker thread: downloads the offer (resumed after a break, under the retry
// policy, a busy answer waited for; the gauge follows), checks its size and SHA-256 against the
// signed manifest and its layout, checks that the disk has room for it, unpacks its version whole
// into a folder of its own and puts it on trial. Ends with self.prg finished, or failed with one of
// the texts above, the running version untouched and nothing of the new one left under its name.
// Close (st.stop) ends it early, nothing left behind.
void get_release(run_state& st, self_update_state& self);

// The checked zip's version unpacked whole into its own folder of the program's folder `root` and
// put on trial over `running` (updater/fs/versions.h), after a look at the layout and the room on
// the disk. Anything that fails leaves the pointer as it was, and nothing of the new version under
// its name.
enum class installed { on_trial, damaged, no_room };
installed install_release(const std::string& root, const std::string& running, const std::string& version,
                          std::string_view zip) noexcept;

// After the box that tells the player the new version is ready: starts the launcher, which runs
// it, while this process ends.
void start_new_version(const self_update_state& self) noexcept;

// Once this version has shown its window and passed the pack list's stage: a version on trial is
// kept, the pointer names it, and the versions before the one it came after go.
void confirm_running_version(const self_update_state& self, const std::string& version) noexcept;

// At the start of every run, before anything else: notes whether the launcher went back to this
// version from a new one that did not start (and the pointer then forgets it, so it is said once).
void self_update_at_start() noexcept;

// Whether the start found that a new version had failed to start and the old one was put back:
// the run then says so and offers nothing.
bool rolled_back_at_start() noexcept;

}  // namespace packsync
