#pragma once
// Byte strings and the one way the updater builds them.
//
// Every path, request URL, list row and log line of the updater is a byte string (std::string
// holding UTF-8). Text pieces given as char8_t strings are encoded UTF-8 by construction; plain
// std::string pieces (names the file system reported, the content of folder.txt) are taken as
// they are.
#include <string>
#include <string_view>

namespace packsync {

namespace detail {
inline void append_piece(std::string& out, std::string_view piece) { out.append(piece); }
inline void append_piece(std::string& out, std::u8string_view piece) {
  out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
}
inline void append_piece(std::string& out, const char* piece) { out.append(piece); }
inline void append_piece(std::string& out, const char8_t* piece) { append_piece(out, std::u8string_view(piece)); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
}  // namespace detail

// Joins the pieces with nothing between them; no trimming, escaping or normalising.
template <typename... Pieces>
std::string make(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace packsync
