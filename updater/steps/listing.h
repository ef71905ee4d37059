#pragma once
// The recursive walk of one folder below the VIPMud folder.
#include <string>
#include <string_view>
#include <vector>

#include "updater/steps/change.h"

namespace packsync {

// Every entry below `p` at any depth, depth first, a folder's own entry before its contents, in
// the order the file system lists names. Paths are relative to `folder` (its byte length plus the
// one separator behind it are cut off) and use "\" between components. Throws fs::fs_error when
// a folder that is there cannot be listed; no partial list is returned. Entries that vanish
// during the walk, and files whose time cannot be read, are left out.
std::vector<listing_entry> list_all(std::string_view folder, std::string_view p);

// The same, with the temporary files of our own downloads (fs::replacement) left out of the
// listing and their full paths appended to `temporary` instead.
std::vector<listing_entry> list_all(std::string_view folder, std::string_view p, std::vector<std::string>& temporary);

}  // namespace packsync
