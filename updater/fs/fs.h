#pragma once
// The file-system layer: the only place that talks to the operating system about files.
//
// Paths come in as UTF-8 byte strings composed the Windows way ("\" between components, possibly
// mixed with "/"). Here, and only here, they become the operating system's form: UTF-16 for the
// wide calls on Windows; "\" turned into "/" on POSIX.
//
// One file per concern, and one per system where a concern is two implementations (fs.cmake picks
// them): fs_files* (file operations), fs_path_* (path conversion), replacement.cpp, folder_lock_*,
// fold_case_*, home_* (the home and Documents folders). What they share among themselves is in
// fs_native.h.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace packsync::fs {

class fs_error : public std::runtime_error {
 public:
  explicit fs_error(const std::string& what, bool held = false) : std::runtime_error(what), held_(held) {}
  // Another program has the file open (on Windows: access denied, a sharing or a lock violation),
  // as a sound that is playing or a file a virus scanner reads for a moment: the same call may
  // well succeed a little later.
  bool held() const noexcept { return held_; }

 private:
  bool held_;
};

enum class kind { none, file, directory, link };

// What is at `path`, following links; never `link`. `none` when nothing is there or the path cannot be taken at all (a NUL byte,
// a name the file system refuses). Never throws.
kind what(std::string_view path) noexcept;
// What is at `path` itself: `link` for a symbolic link, a junction or another name-surrogate
// reparse point, which is not followed. Never throws.
kind what_itself(std::string_view path) noexcept;
inline bool exists(std::string_view path) noexcept { return what(path) != kind::none; }
// what(path), asked on a thread of its own and waited for at most `limit`: nothing when the system
// has not answered by then, as for a folder on a network share that is not there (Windows waits
// half a minute and more for it). The thread goes on by itself and keeps nothing of the caller's.
std::optional<kind> what_within(std::string_view path, std::chrono::milliseconds limit);
inline bool is_directory(std::string_view path) noexcept { return what(path) == kind::directory; }

// The names in a folder in the order the file system lists them ("." and ".." left out).
std::vector<std::string> list_names(std::string_view folder);

// Modification time in seconds since 1970-01-01 UTC, fraction included.
double modified(std::string_view path);
void set_modified(std::string_view path, double seconds);
// Sets the file's time to a stamp of the pack's, which carries fractions that not every file
// system keeps (FAT and exFAT keep 2-second steps): the next run fetches a file again when its
// time is below the stamp, so the time is rounded up until the file reads as at least as new as
// the stamp. A value that cannot be a real time (not finite, or beyond about 30000 years, which
// would overflow the system's type) is left alone. fs_error when the time cannot be set.
void stamp_file(std::string_view path, double seconds);

std::string read_all(std::string_view path);
// Creates or truncates the file and writes the bytes as they are (no newline translation).
void write_all(std::string_view path, std::string_view bytes);
// Creates one folder; its parent must exist.
void make_folder(std::string_view path);
// Creates the folders above `file` that are not there yet (a data folder of our own may not exist,
// nor ~/.local/share above it), outermost first.
void make_parents(std::string_view file);
// Deletes a file; a folder, or a link to one, is refused. fs_error::held() when another program
// has it open.
void remove_file(std::string_view path);
// Deletes an empty folder; a file, a link, or a folder with anything in it is refused.
// fs_error::held() when another program has the folder open.
void remove_folder(std::string_view path);

// A file written next to its target and put in the target's place only when complete, so that a
// failed or interrupted write never leaves a truncated file under the target's name. Destroying
// an uncommitted one removes the temporary file. The temporary file has a short name of one fixed
// shape ("~ps", eight hex digits, ".tmp"), so that every name the file system takes for a target
// can be installed, and a leftover of a killed run can be told from anything else.
class replacement {
 public:
  explicit replacement(std::string target);
  ~replacement();
  replacement(const replacement&) = delete;
  replacement& operator=(const replacement&) = delete;

  // Appends; a replacement closed for now is opened again first.
  void write(std::string_view bytes);
  // Flushes and closes the temporary file, which stays with what it holds: a replacement that
  // waits holds no handle and no buffer. The next write() or commit() goes on from there.
  void close_for_now();
  // Flushes, closes and renames over the target (replacing an existing file). When the rename
  // fails because another program holds the target (fs_error::held()), the temporary file stays
  // complete and closed, and commit() may be called again. With `to_disk` the data is forced to
  // the disk before the rename, whatever set_sync() says: for a small file that must never be
  // found empty after a power cut.
  void commit(bool to_disk = false);
  const std::string& target() const { return target_; }
  // The temporary file, while there is one (empty once committed); what it holds is complete after
  // close_for_now().
  const std::string& temporary() const { return temp_; }

  // Whether `name` (a file name, no folder) has the shape of a temporary file of ours.
  static bool is_temporary_name(std::string_view name) noexcept;

  // Whether commit() forces the data to the disk before the rename.
  static void set_sync(bool on) noexcept;

 private:
  void discard() noexcept;
  void open(bool append);
  std::string target_;
  std::string temp_;
  void* file_ = nullptr;
};

// An exclusive lock on one folder, held until the object is destroyed; nothing is written into the
// folder for it. The operating system lets go of it when the process ends in any way, kill -9
// included, so a run that died never locks out the next one. Any spelling of the folder, or a link
// to it, takes the same lock.
class folder_lock {
 public:
  // nullptr when another holder has it (another process, or another lock object of this one);
  // fs_error when the folder cannot be opened or the lock cannot be made.
  static std::unique_ptr<folder_lock> take(std::string_view folder);
  ~folder_lock();
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

 private:
  folder_lock() = default;
  // What the system holds the lock by: a handle on Windows, a descriptor elsewhere; -1 for none.
  std::intptr_t held_ = -1;
};

// `name` (UTF-8) with letter case taken out the way the file system does it, for pairing names
// on a file system that ignores case: on Windows the system's own upper-case mapping (the one
// NTFS and CompareStringOrdinal use), elsewhere the C library's over the whole of Unicode. Two
// names that differ only in letter case give the same result. Bytes that are not UTF-8 pass
// unchanged.
std::string fold_case(std::string_view name);

// The path in the form the operating system's own programs expect ("\" becomes "/" on POSIX),
// still UTF-8; for handing a file to another program.
std::string os_path(std::string_view path);

// Text that a program of the player's saved in the system's 8-bit code page, as UTF-8: on Windows
// bytes in the ANSI code page (CP_ACP), as an older Notepad saves them; elsewhere, where a path is
// bytes, unchanged.
std::string from_system_code_page(std::string_view bytes);

// The folder that holds the running program (packsync.exe); throws fs_error when the system
// cannot say.
std::string program_folder();
// Whether the two paths name one folder (any spelling of it, or a link to it). Never throws.
bool same_folder(std::string_view a, std::string_view b) noexcept;

// The user's home (profile) folder: USERPROFILE on Windows, HOME elsewhere.
std::string home();
// The Documents folder as Windows knows it (the known folder FOLDERID_Documents): it follows the
// folder wherever OneDrive's folder backup or the player has moved it, as VIPMud does. Nothing
// when Windows cannot say, and always nothing on other systems.
std::optional<std::string> known_documents();
// The user's own folder for a program's data, outside every pack folder: the roaming application
// data folder on Windows (the known folder FOLDERID_RoamingAppData, %APPDATA%), $XDG_DATA_HOME or
// ~/.local/share elsewhere. Empty when the system cannot say.
std::string app_data();

// The size of the file at `path` in bytes, following links.
std::uint64_t file_size(std::string_view path);
// What tells a file's content has not been touched since it was last read, without reading it:
// its size, its modification time and which file it is on which volume (the inode and device on
// POSIX; the file index and volume serial number on Windows). A file written anew and renamed into
// place is another file, even with the same size and time.
struct file_identity {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's own steps (ns on POSIX, 100 ns on Windows): only compared
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const file_identity&) const = default;
};
// Following links. fs_error when the file cannot be asked.
file_identity identify(std::string_view path);
// Reads the file at `path` from its start in pieces of at most 256 KiB, handing each to `piece`
// until it returns false or the file has ended; the number of bytes read. fs_error when the file
// cannot be opened or read.
std::uint64_t read_pieces(std::string_view path, const std::function<bool(std::string_view)>& piece);

// A leading "~" replaced by the home folder.
inline std::string expand_home(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  return home() + std::string(path.substr(1));
}

}  // namespace packsync::fs
