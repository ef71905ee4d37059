#pragma once
// What versions.cpp needs of the system, one file per system (versions_posix.cpp,
// versions_windows.cpp). Each call fails with versions::error; every write is flushed to the disk
// before it returns, so that a power cut after it never finds the name without the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/fs/versions.h"

namespace packsync::fs::versions::native {

enum class kind { none, file, folder, other };
kind what(std::string_view path) noexcept;
// The names in a folder ("." and ".." left out); empty when it cannot be listed.
std::vector<std::string> names(std::string_view folder) noexcept;
// A small file whole; nothing when it is not there. Opened sharing delete, so that a rename over it
// is never refused because this reads it.
std::optional<std::string> read_small(std::string_view path, std::size_t limit);
// Creates `path` (which must not exist), writes `bytes`, flushes and closes it. `program`: a file
// that the system may run (on POSIX, with the mode that lets it).
void write_new(std::string_view path, std::string_view bytes, bool program = false);
// Renames a file over another, or a folder to a name that is free; both in one folder.
void rename_over(std::string_view from, std::string_view to);
// The folder's own entry flushed, so that the names in it survive a power cut (a no-op where the
// system does that with the file's own flush).
void flush_folder(std::string_view folder) noexcept;
void make_folder(std::string_view path);
// A file, or a folder and everything in it, links not followed. error when something stays.
void remove_all(std::string_view path);
std::uint32_t process_id() noexcept;
// The folder of the running process's program file (a drive's root as "D:\\").
std::string program_folder();
// Whether `c` parts a path's names ('/', and on Windows '\\' too).
bool is_separator(char c) noexcept;

}  // namespace packsync::fs::versions::native
