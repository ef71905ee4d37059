#include "updater/steps/discovery.h"

#include "updater/fs/fs.h"
#include "updater/steps/text.h"
#include "updater/fs/utf8.h"

namespace packsync {

std::string override_path(std::string content) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.starts_with(bom)) content.erase(0, bom.size());
  // Windows drops spaces at the end of a path's last part, so "C:\Games\VIPMud " would be found
  // and every path below it would fail; no folder name begins or ends with white space on purpose.
  static constexpr std::string_view space = " \t\r\n\v\f";
  const size_t first = content.find_first_not_of(space);
  if (first == std::string::npos) return {};
  content = content.substr(first, content.find_last_not_of(space) - first + 1);
  // An older Notepad saves in the ANSI code page: a player's accented user name then arrives in
  // bytes that are not UTF-8.
  if (!utf8::valid(content)) content = fs::from_system_code_page(content);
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
  static constexpr const char* usual[] = {"VipMud", "vipmud", "VIPMud", "VIPmud", "Vip Mud", "VIP Mud"};
  // VIPMud lives in the Documents folder that Windows knows, which OneDrive's folder backup or the
  // player may have moved away from the profile folder; the profile's own Documents comes after
  // it, for a VIPMud folder that stayed behind.
  std::vector<std::string> documents;
  if (auto known = fs::known_documents()) documents.push_back(std::move(*known));
  std::string in_profile = fs::expand_home("~\\Documents");
  if (documents.empty() || fs::fold_case(documents.front()) != fs::fold_case(in_profile))
    documents.push_back(std::move(in_profile));
  std::vector<std::string> out;
  if (override_folder) out.push_back(*override_folder);
  for (const std::string& folder : documents)
    for (const char* name : usual) out.push_back(make(folder, "\\", name));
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
