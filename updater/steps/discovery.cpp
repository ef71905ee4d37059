#include "updater/steps/discovery.h"

#include <map>

#include "updater/fs/fs.h"
#include "updater/steps/text.h"
#include "updater/fs/utf8.h"

namespace packsync {

namespace {

// Notepad's "Unicode" and "Unicode big endian": UTF-16 after its byte-order mark, as UTF-8. A unit
// that is no character (a lone surrogate, an odd last byte) stays as U+FFFD, which names no folder.
std::string from_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    utf8::append(out, c);
  }
  if (i < bytes.size()) utf8::append(out, 0xFFFD);
  return out;
}

}  // namespace

std::string override_path(std::string content) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF"))
    content = from_utf16(std::string_view(content).substr(2), content[0] == '\xFE');
  else if (content.starts_with(bom))
    content.erase(0, bom.size());
  // Windows drops spaces at the end of a path's last part, so "C:\Games\VIPMud " would be found
  // and every path below it would fail; no folder name begins or ends with white space on purpose.
  static constexpr std::string_view space = " \t\r\n\v\f";
  auto trim = [&] {
    const size_t first = content.find_first_not_of(space);
    content = first == std::string::npos ? std::string() : content.substr(first, content.find_last_not_of(space) - first + 1);
  };
  trim();
  // Explorer's "Copy as path" puts the path in double quotes.
  if (content.size() >= 2 && content.front() == '"' && content.back() == '"') {
    content = content.substr(1, content.size() - 2);
    trim();
  }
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

std::vector<std::string> overrides() {
  std::vector<std::string> out;
  // Relative, so it is opened in the working folder without asking for that folder's name,
  // which is one thing less that can fail.
  if (auto here = read_override("folder.txt")) out.push_back(std::move(*here));
  // A shortcut's "Start in", or "Run as administrator" (which starts in System32), makes the
  // working folder another than the program's own, where the player put folder.txt.
  try {
    const std::string beside = fs::program_folder();
    if (!beside.empty() && !fs::same_folder(beside, ".")) {
      if (auto there = read_override(make(beside, "\\folder.txt"))) out.push_back(std::move(*there));
    }
  } catch (...) {
    // no program folder to look in: the working folder's was the one to read
  }
  return out;
}

std::vector<std::string> folder_candidates(const std::vector<std::string>& override_folders) {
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
  out = override_folders;
  for (const std::string& folder : documents)
    for (const char* name : usual) out.push_back(make(folder, "\\", name));
  return out;
}

std::optional<std::string> first_existing(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (fs::exists(c)) return c;
  return std::nullopt;
}

std::string unreachable_text(const std::string& folder) {
  return "I could not reach " + folder +
         " (it did not answer within 5 seconds), so I could not look for your VIPMud folder there. If it is on a "
         "network drive, please check that you are connected, or put the full path to your VIPMud folder in "
         "folder.txt beside packsync.exe, then try again.";
}

std::optional<std::string> first_existing(const std::vector<std::string>& candidates, std::chrono::milliseconds limit,
                                          std::vector<std::string>& silent) {
  // Six spellings share one Documents folder: a share that is not there costs one wait, not six.
  std::map<std::string, std::optional<fs::kind>> holders;
  for (const std::string& c : candidates) {
    const size_t sep = c.find_last_of("\\/");
    if (sep != std::string::npos && sep > 0) {
      const std::string holder = c.substr(0, sep);
      auto it = holders.find(holder);
      if (it == holders.end()) {
        it = holders.emplace(holder, fs::what_within(holder, limit)).first;
        if (!it->second) silent.push_back(holder);
      }
      if (!it->second || *it->second == fs::kind::none) continue;
    }
    if (fs::exists(c)) return c;
  }
  return std::nullopt;
}

void find_folder(run_state& st) {
  try {
    const auto candidates = folder_candidates(overrides());
    st.prg.set(25);
    std::vector<std::string> silent;
    auto found = first_existing(candidates, documents_answer_limit, silent);
    st.prg.set(50);
    if (!found) {
      st.prg.fail(silent.empty() ? folder_not_found_text : unreachable_text(silent.front()));
      return;
    }
    // A folder.txt may name a file, which holds nothing to change and so needs no lock. A folder
    // is never worked in unlocked: without the lock a second run could work in it at the same time.
    if (fs::is_directory(*found)) {
      try {
        st.folder_lock = fs::folder_lock::take(*found);
      } catch (const fs::fs_error&) {
        st.prg.fail(no_lock_text);
        return;
      }
      if (!st.folder_lock) {
        st.prg.fail(already_running_text);
        return;
      }
    }
    st.folder = std::move(found);
    st.prg.finish();
  } catch (...) {
    st.prg.fail(folder_not_found_text);
  }
}

}  // namespace packsync
