#pragma once
// The one spelling of a pack list path, and a path as the player is shown it.
//
// A list written on Windows says "Zarnith\door.wav"; another says "Zarnith/./door.wav" or
// "Zarnith//door.wav". All name one file, so all are read as "Zarnith/door.wav": otherwise the
// comparison and the update pass would see two files where the file system has one, and a run
// could fetch a file and then delete it as no part of the pack.
#include <optional>
#include <string>
#include <string_view>

namespace packsync {

// `path` with "/" between components and no "." or empty components, or nothing when it has no
// such spelling inside the VIPMud folder: empty, only dots and separators, beginning with a
// separator or a drive ("C:"), with a ".." component, or holding a control character.
std::optional<std::string> canonical_path(std::string_view path);

// Whether `path` holds a control character: C0, DEL, C1 (U+0080 to U+009F) or the line and
// paragraph separators U+2028 and U+2029. Any of them would start a made-up line in the log or the
// review list.
bool has_control_character(std::string_view path);

// `path` for the log and the review list: each control character (as above) written as "<0x0A>"
// (its code point in hex), so that one entry is always one line. Windows holds no "<" or ">" in a
// name, so the shape never stands for a real one there.
std::string shown_name(std::string_view path);

}  // namespace packsync
