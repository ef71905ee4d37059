/*
 * Judges pack paths by Windows naming rules and marks list entries that would land on one file.
 * windows_cannot_hold cuts a path at either separator and passes the components to
 * cannot_hold_name, where the first bad one settles the answer. refuse_later_twins walks the list
 * once and writes nothing but the refused flag, so entries refused for other reasons must carry it
 * before the call.
 */
#include "updater/steps/windows_names.h"

#include <array>
#include <cctype>
#include <string>
#include <unordered_set>

#include "updater/steps/compare.h"

namespace packsync {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_device(std::string_view name) {
  // The part before the first dot names the device; spaces before that dot do not count.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
    if (same_letters(base, device)) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!same_letters(stem, "COM") && !same_letters(stem, "LPT")) return false;
  // What follows the stem must be one digit and no more: "COM1" leaves "1" and is refused, "COM10"
  // leaves "10" and passes.
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
  // superscript one, two and three, in UTF-8
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool cannot_hold_name(std::string_view name) {
  if (name.empty()) return false;  // repeated separators: the path itself decides
  if (name.back() == '.' || name.back() == ' ') return true;
  for (char c : name) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, so they would
    // pass for control characters and accented names would be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
    if (std::string_view(":<>\"|?*").find(c) != std::string_view::npos) return true;
  }
  return is_device(name);
}

}  // namespace

bool windows_cannot_hold(std::string_view path) {
  size_t start = 0;
  // The bound includes path.size(), so a path ending in a separator yields one last empty
  // component, which passes.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    // "." and ".." are no names; the update pass refuses ".." on its own.
    if (name != "." && name != ".." && cannot_hold_name(name)) return true;
    start = end + 1;
  }
  return false;
}

void refuse_later_twins(change_list& files, bool fold_case) {
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  for (entry& e : files)
    if (!e.refused && !seen.insert(match_key(e.path, false, fold_case)).second) e.refused = true;
}

}  // namespace packsync
