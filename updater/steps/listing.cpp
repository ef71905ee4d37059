#include "updater/steps/listing.h"

#include <string>

#include "updater/fs/fs.h"
#include "updater/steps/text.h"

namespace packsync {

namespace {

// Something that vanishes while we walk (the player deleting a file, another program's
// temporary file), or a file whose time cannot be read, is simply not part of the listing; a
// folder that is there but cannot be read is an error.
void walk(size_t cut, std::string_view p, std::vector<listing_entry>& out, std::vector<std::string>* temporary) {
  for (const std::string& name : fs::list_names(p)) {
    std::string full = make(p, '\\', name);
    std::string relative = full.size() > cut ? full.substr(cut) : std::string();
    // A link below a pack folder leads somewhere else (a loop, another drive, the player's own
    // files): it is neither walked into nor listed, so nothing is ever deleted through it.
    const fs::kind k = fs::what_itself(full);
    if (k == fs::kind::directory) {
      const size_t mark = out.size();
      out.push_back({std::move(relative), directory_stamp});
      try {
        walk(cut, full, out, temporary);
      } catch (const fs::fs_error&) {
        if (fs::exists(full)) throw;
        out.resize(mark);
      }
    } else if (k == fs::kind::file) {
      if (temporary && fs::replacement::is_temporary_name(name)) {
        temporary->push_back(std::move(full));
        continue;
      }
      try {
        out.push_back({std::move(relative), fs::modified(full)});
      } catch (const fs::fs_error&) {
        // no time to compare: leave it out rather than stop the whole comparison
      }
    }
  }
}

}  // namespace

std::vector<listing_entry> list_all(std::string_view folder, std::string_view p) {
  std::vector<listing_entry> out;
  walk(folder.size() + 1, p, out, nullptr);
  return out;
}

std::vector<listing_entry> list_all(std::string_view folder, std::string_view p, std::vector<std::string>& temporary) {
  std::vector<listing_entry> out;
  walk(folder.size() + 1, p, out, &temporary);
  return out;
}

}  // namespace packsync
