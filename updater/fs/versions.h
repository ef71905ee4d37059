#pragma once
// The program's folder as versions: a small launcher (packsync.exe) beside app\, which holds one
// folder per version (app\1.0\, app\1.1\, each with the program's DLLs) and the pointer app\current,
// one line naming the version that runs. A new version is unpacked whole into a folder of its own
// under a temporary name, flushed, and renamed to its version; only then does the pointer name it,
// and only on trial: it stays on the old version until the new one says that it works. Nothing of
// a version that runs is ever written, and nothing in the program's folder is ever touched but the
// launcher and what lies in app\ (a vipmud.exe or a folder.txt beside them stays as it is).
//
// The pointer's line, one of:
//   1.0                the version that runs
//   1.0 try 1.1 N      1.1 on trial, started N times (0 or 1) without saying that it works
//   1.0 back 1.1       1.1 did not start; 1.0 runs and says so once
//
// This file and its two system files (versions_posix.cpp, versions_windows.cpp) need nothing but
// the C++ library and the system, so that the launcher, which links nothing of the program, carries
// the same code as the program. Paths are the system's own: UTF-8 on POSIX, and on Windows UTF-8
// turned into UTF-16 at the calls; `join` puts the system's separator between two parts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace packsync::fs::versions {

// A version as its numbers: "1.10.2" is {1, 10, 2}. Nothing unless it is numbers of at most 9
// digits between single dots, none with a leading zero (1.02 would be read as 1.2 by one reader and
// put after 1.1 by another).
std::optional<std::vector<std::uint32_t>> numbers(std::string_view version);
// Whether `a` is a later version than `b` (1.10 after 1.9; 1.1 and 1.1.0 the same). False when
// either is no version.
bool later(std::string_view a, std::string_view b);

struct pointer {
  std::string current;
  std::string trying;  // empty: nothing on trial
  int starts = 0;      // of `trying`
  bool back = false;   // `trying` did not start; `current` says so once
  bool operator==(const pointer&) const = default;
};
// Nothing for anything but one of the lines above (a half-written, empty or NUL-filled file).
std::optional<pointer> parse_pointer(std::string_view text);
std::string format_pointer(const pointer& p);

// What a start does: the version to run, after writing `write` when it is set.
struct start_plan {
  std::string run;  // empty: no version to run
  std::optional<pointer> write;
};
// From what the pointer says (nothing: missing or unreadable) and the complete versions there are.
// A version on trial runs once; a second start finds it unconfirmed and goes back to the one
// before. Without a pointer to trust, the newest complete version runs on trial over the one
// before it, which then is what a failure goes back to.
start_plan plan_start(const std::optional<pointer>& said, const std::vector<std::string>& complete);

// ---- the system's side ----

class error : public std::runtime_error {
 public:
  explicit error(const std::string& what, bool held = false, bool full = false)
      : std::runtime_error(what), held_(held), full_(full) {}
  // another program has it open (a virus scanner, a second copy): the same call may work later
  bool held() const noexcept { return held_; }
  // the disk is full
  bool full() const noexcept { return full_; }

 private:
  bool held_, full_;
};

std::string join(std::string_view folder, std::string_view name);
// The program's folder: that of the running process's program file, or, when that file is a
// version's own launcher (app\1.2\packsync.exe), the folder that holds app\.
std::string root_of_program();
// The version whose own launcher the running process is ("1.2" for app\1.2\packsync.exe); empty
// when it is the launcher of the program's folder.
std::string launcher_version();
// root_of_program and launcher_version from the folder of the program file, for the tests.
std::string root_of(std::string_view program_folder, std::string* version = nullptr);
// The name of each version's entry file (packsync.dll on Windows), whose presence in a version's
// folder under its final name makes it complete.
extern const char* const entry_name;
// The launcher's file in the program's folder (packsync.exe; on POSIX the stand-in packsync-start).
extern const char* const launcher_name;
std::string app_folder(std::string_view root);
std::string pointer_file(std::string_view root);
std::string version_folder(std::string_view root, std::string_view version);

// The folders of app\ named as versions that hold their entry file, newest first.
std::vector<std::string> complete_versions(std::string_view root);

// The pointer: nothing when there is none or it is not one of the lines above. Read sharing delete
// (FILE_SHARE_DELETE), so that its replacement can be renamed over it meanwhile where the system
// allows that (Windows 10 on NTFS); elsewhere (wine) the write waits out the short read.
std::optional<pointer> read_pointer(std::string_view root);
// Written whole: a temporary file beside it, flushed, renamed over it, the folder flushed. A held
// pointer is tried again, 0.1 s doubling, for `held_for` in all; so is the rename of a new
// version's folder, whose fresh DLLs a virus scanner reads for longer than the update pass waits
// for a sound.
inline constexpr std::chrono::milliseconds held_for{5000};
void write_pointer(std::string_view root, const pointer& p, std::chrono::milliseconds patience = held_for);

// Free bytes for this user on the volume of `folder`; nothing when the system does not say.
std::optional<std::uint64_t> free_bytes(std::string_view folder);

// A new version's folder, written under a temporary name ("~ps-" VERSION ".tmp" in app\) that a
// later start removes when it is left behind.
class unpacking {
 public:
  // Makes app\ if need be and an empty temporary folder for `version`. error when `version` is
  // the one `running` (never written over), or a folder of it that a second copy holds cannot be
  // removed.
  unpacking(std::string root, std::string version, std::string running);
  ~unpacking();
  unpacking(const unpacking&) = delete;
  unpacking& operator=(const unpacking&) = delete;
  // One file of the version, by a plain name the caller has checked: written and flushed.
  void add(std::string_view name, std::string_view bytes);
  // The folder flushed and renamed to its version, app\ flushed; then the pointer puts the
  // version on trial over `running`.
  void finish();

 private:
  std::string root_, version_, running_, temporary_;
  bool done_ = false;
};

// Called by version `me` once it has shown that it works: a pointer that has it on trial names it
// alone. Then, when the pointer names `me` alone, the launcher changes if its release says so
// (change_launcher), and the older versions go but the newest whole one
// before it (half-removed ones too), with whatever a cut-off write left. Anything else changes
// nothing but the leftovers.
void confirm(std::string_view root, std::string_view me);

// Called by version `me` as it starts: true when the pointer says that a new version did not start
// and `me` is the one gone back to, and the pointer could be made to name `me` alone, so that it is
// said once.
bool take_rolled_back(std::string_view root, std::string_view me);

// The launcher changes only in a release that says so: its version's folder carries a launcher of
// its own (app\1.2\packsync.exe). The update starts that one, so that the new launcher has run,
// and its version has shown that it works, before the launcher of the program's folder, which no
// process runs then, is replaced; on Windows nothing can replace a program that runs. Called by
// `confirm` for version `me` when it runs under its own launcher and the pointer names it alone
// (a failure there changes nothing of the confirmation): the launcher of the program's folder is
// kept whole as app\previous-packsync.exe, then the new one written whole under a temporary name
// in app\, flushed, and renamed over it, one rename on one volume, so that at every instant the
// folder has a launcher that starts. Nothing when the two are the same already. error when it
// cannot be done (a second copy runs the old launcher for longer than a held file is waited for):
// the old launcher stays, and starts the new version as well.
void change_launcher(std::string_view root, std::string_view me);
// The kept launcher, app\previous-packsync.exe: removed by `confirm` once a start through the
// launcher of the program's folder has confirmed its version (the new launcher has run in its place).
std::string previous_launcher(std::string_view root);

// Removes the temporary files and folders that a cut-off write left in app\.
void remove_leftovers(std::string_view root) noexcept;

// Test stops: a build with PACKSYNC_TEST_HOOKS ends the process at once (exit status 3) at the
// named point when PACKSYNC_TEST_STOP names it; elsewhere nothing.
void test_stop(std::string_view point);

}  // namespace packsync::fs::versions
