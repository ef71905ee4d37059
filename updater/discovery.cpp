#include "updater/discovery.h"

#include "updater/fs.h"

namespace packsync {

std::string override_path(std::string content) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.starts_with(bom)) content.erase(0, bom.size());
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

std::optional<std::string> read_override(std::string_view path) {
  try {
    return override_path(fs::read_all(path));
  } catch (...) {
    // a missing or locked override only means the usual places are tried
    return std::nullopt;
  }
}

std::vector<std::string> folder_candidates(const std::optional<std::string>& override_folder) {
  static constexpr const char* usual[] = {
      "~\\Documents\\VipMud", "~\\Documents\\vipmud",  "~\\Documents\\VIPMud",
      "~\\Documents\\VIPmud", "~\\Documents\\Vip Mud", "~\\Documents\\VIP Mud",
  };
  std::vector<std::string> out;
  if (override_folder) out.push_back(*override_folder);
  for (const char* place : usual) out.push_back(fs::expand_home(place));
  return out;
}

std::optional<std::string> first_existing(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (fs::exists(c)) return c;
  return std::nullopt;
}

void find_folder(run_state& st) {
  try {
    // Relative, so it is opened in the working folder without asking for that folder's name,
    // which is one thing less that can fail.
    const auto candidates = folder_candidates(read_override("folder.txt"));
    st.prg.set(25);
    auto found = first_existing(candidates);
    st.prg.set(50);
    if (!found) {
      st.prg.fail(folder_not_found_text);
      return;
    }
    try {
      st.folder_lock = fs::folder_lock::take(*found);
      if (!st.folder_lock) {
        st.prg.fail(already_running_text);
        return;
      }
    } catch (const fs::fs_error&) {
      // A folder that is there but cannot be opened: the comparison will say so.
    }
    st.folder = std::move(found);
    st.prg.finish();
  } catch (...) {
    st.prg.fail(folder_not_found_text);
  }
}

}  // namespace packsync
