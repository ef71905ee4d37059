#pragma once
// What the files of the file-system layer share among themselves, and nothing outside the layer
// includes: paths in the operating system's own form, the layer's failures, and the few system
// calls that its common code (the replacement, reading and writing whole files) makes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace packsync::fs::detail {

[[noreturn]] void fail(std::string_view what, std::string_view path, bool held = false);
// A NUL byte would end the path early in every system call.
void check_no_nul(std::string_view path);

#ifdef _WIN32
using native_path = std::wstring;
// UTF-8 to UTF-16; false when `text` is not UTF-8.
bool widen(std::string_view text, std::wstring& out);
std::string utf8(std::wstring_view text);
#else
using native_path = std::string;
#endif

// `path` (UTF-8, "\" or "/" between components) as the system's calls take it; fs_error when the
// path cannot be taken at all (a NUL byte; on Windows, bytes that are not UTF-8).
native_path native(std::string_view path);

enum class open_for { reading, writing, appending };
// A stdio stream on the file, raw bytes; writing creates or truncates it. nullptr on failure.
std::FILE* open_file(std::string_view path, open_for how);
// All of `bytes` into `f`, or fs_error naming `path`.
void write_or_fail(std::FILE* f, std::string_view bytes, std::string_view path);

// For the replacement: a number that tells this process from others, a stream's data forced to
// the disk, a rename over an existing target (fs_error::held() when another program holds the
// target open), and a removal that is only tried.
std::uint32_t process_id() noexcept;
bool flush_to_disk(std::FILE* f) noexcept;
void rename_over(std::string_view from, std::string_view to);
void remove_quietly(std::string_view path) noexcept;

}  // namespace packsync::fs::detail
