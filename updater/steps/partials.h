#pragma once
// Partial downloads kept from one run to the next. A download that fails part-way, of a version a
// strong validator names, leaves its bytes here, in a folder of the program's own outside the pack
// folders (the player's data folder), and the next run asks only for the rest, if the server still
// has that version. Without this a big file on a link that keeps breaking would start from zero at
// every run and fail the same way.
#include <cstdint>
#include <optional>
#include <string>

#include "updater/steps/settings.h"

namespace packsync {

// `s.partials_folder` when set (tests), else packsync's folder in fs::app_data(); empty when the
// system names no data folder.
std::string partials_folder(const settings& s);

struct kept_partial {
  std::string version;  // the strong etag, or the last-modified date, that If-Range names
  bool version_is_etag = false;
  std::uint64_t total = 0;  // the whole file's length
  std::string bytes;        // the file that holds the bytes received
  std::uint64_t size = 0;   // how many
};

// Keeps the bytes of `temporary` (a closed partial file) for the pack list `url`'s file `path`,
// in place of any kept before. Does nothing where they cannot be written: then the next run starts
// from zero, as it would have.
void keep_partial(const std::string& folder, const std::string& url, const std::string& path,
                  const std::string& temporary, const kept_partial& what) noexcept;

// What was kept for that file, if anything is, whole and readable.
std::optional<kept_partial> find_partial(const std::string& folder, const std::string& url, const std::string& path);

// Removes what was kept for that file.
void forget_partial(const std::string& folder, const std::string& url, const std::string& path) noexcept;

}  // namespace packsync
