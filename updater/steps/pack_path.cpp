#include "updater/steps/pack_path.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace packsync {

namespace {

// The length of the control character at `at` (1 or 2 bytes, or 3 for U+2028/U+2029), its code
// point in `cp`; 0 when there is none there.
std::size_t control_at(std::string_view s, std::size_t at, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x20 || c == 0x7F) {
    cp = c;
    return 1;
  }
  const auto next = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
    cp = next(1);
    return 2;
  }
  if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
    cp = 0x2000 + next(2) - 0x80;
    return 3;
  }
  return 0;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool has_control_character(std::string_view path) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (control_at(path, i, cp) != 0) return true;
  return false;
}

std::string shown_name(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < path.size();) {
    if (const std::size_t len = control_at(path, i, cp); len != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, cp > 0xFF ? "<0x%04X>" : "<0x%02X>", static_cast<unsigned>(cp));
      out += buf;
      i += len;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

std::optional<std::string> canonical_path(std::string_view path) {
  if (path.empty() || is_separator(path.front()) || has_control_character(path)) return std::nullopt;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return std::nullopt;
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view name = path.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(name);
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace packsync
