#pragma once
// Replacing the program's own files with a new version's, so that an interruption at any moment
// leaves one whole version, old or new, that the next start finishes or undoes.
//
// Two folders beside each other: the program's folder P and its staging folder S = P + ".update".
// S holds the download, the new version unpacked whole (S\new), copies of the old files that were
// replaced (S\old) and the journal (S\journal), whose first line says how far the switch is. The
// switch copies each new file into P under a temporary name and renames it over the old one (one
// atomic step per file, packsync.exe last), after a copy of the old file is safe in S\old; so S\new
// stays whole for a switch started again, and S\old for going back. It runs while no process runs
// from P: Windows lets a running program's files be renamed, never replaced.
//
// The processes: the running version starts the new one from S\new (the switcher), and ends; the
// switcher makes the switch once the old process has gone and starts the new packsync.exe in P
// from the same working folder; that one removes S. Nothing outside P and S is written.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace packsync::fs {

// The full path of this process's program file, and the folder it lies in.
std::string program_file();
std::string program_folder();

// A folder and everything below it, links not followed (a link is removed, never its target).
// fs_error when something cannot be removed; what could be removed is gone.
void remove_tree(std::string_view folder);
// Renames a file or folder, replacing a file at `to`; both on one volume.
void move_over(std::string_view from, std::string_view to);
// Copies a file whole: written under a temporary name beside `to` and renamed over it.
void copy_over(std::string_view from, std::string_view to);
// Lets the file be started as a program (POSIX's execute bits; on Windows every file may be).
void make_runnable(std::string_view path);
// Whether a file can be made (and is removed again) in `folder`.
bool can_write_in(std::string_view folder) noexcept;

// A file that one process at a time holds, until the object goes or the process ends in any way
// (killed included); nullptr while another holds it. fs_error when it cannot be made.
std::shared_ptr<void> hold_file(std::string_view path);

// Processes: this one's id, starting a program with variables added to this environment, in
// this process's working folder, and waiting for one to end.
std::uint32_t own_process() noexcept;
using environment_additions = std::vector<std::pair<std::string, std::string>>;
// The started process's id; nothing when it could not be started. An addition with an empty value
// takes the variable out.
std::optional<std::uint32_t> start_program(std::string_view program, const environment_additions& env);
// What tells process `process` from a later one under the same number (systems reuse them, wine
// at once): the number and the time it started. Empty when there is no such process.
std::string process_identity(std::uint32_t process) noexcept;
// Ends a process at once (one that hangs, or shows the system's box for a DLL it cannot load).
void stop_program(std::uint32_t process) noexcept;
// True once `process` has ended (or never was); false when it still runs after `limit`.
bool wait_for_end(std::uint32_t process, std::chrono::milliseconds limit);

// The switch between two versions in P and S.
struct swap_folders {
  std::string program;  // P
  std::string staging;  // S
  std::string unpacked() const { return staging + "\\new"; }
  std::string saved() const { return staging + "\\old"; }
  // An empty file for each new file that the old version did not have, made before it goes in.
  std::string added() const { return staging + "\\added"; }
  std::string journal() const { return staging + "\\journal"; }
  std::string download() const { return staging + "\\download.zip"; }
  // Held by the process that makes the switch.
  std::string switching() const { return staging + "\\switching"; }
};
swap_folders swap_folders_for(std::string program_folder);

// The journal: its first line is the state, the others "name value" lines; written whole.
struct journal {
  std::string state;
  std::vector<std::pair<std::string, std::string>> values;
  std::string value(std::string_view name) const;
  void set(std::string_view name, std::string value);
};
std::optional<journal> read_journal(const swap_folders& f) noexcept;
void write_journal(const swap_folders& f, const journal& j);

// Called after each step of the switch with the step's name ("saved NAME", "replaced NAME",
// "set aside NAME"); tests stop the switch there.
using swap_hook = std::function<void(const std::string& step)>;

// Puts every file of S\new into P (packsync.exe last), each old one saved first in S\old, and sets
// aside into S\old the program files of P (.exe, .dll) that the new version does not have. Any
// other file of P (the player's folder.txt) stays. Started again after an interruption, it goes on
// where it stopped. fs_error when a step fails; what is done stays done, for restore_old().
void install_new(const swap_folders& f, const swap_hook& hook = {});
// Undoes install_new, done or half done: the saved old files back in P, the new ones that the old
// version did not have removed.
void restore_old(const swap_folders& f);

}  // namespace packsync::fs
