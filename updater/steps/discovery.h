#pragma once
// Finding the player's VIPMud folder: an optional folder.txt override, then the usual places in
// the Documents folder.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/steps/state.h"

namespace packsync {

inline const std::string folder_not_found_text =
    "I could not locate your VIPMud folder. Please edit the folder.txt file and put the full path to it in "
    "there.";

inline const std::string already_running_text =
    "I'm already running. Please wait for the other window to finish, then try again.";

inline const std::string no_lock_text =
    "I couldn't make sure that I'm the only copy of me working in your VIPMud folder, so I haven't changed "
    "anything. Please check that you can open the folder and your temporary folder, then try again.";

// When a folder that holds candidates (a Documents folder on a network share, say) did not answer
// within documents_answer_limit and nothing was found elsewhere.
std::string unreachable_text(const std::string& folder);
inline constexpr std::chrono::milliseconds documents_answer_limit{5000};

// The content of folder.txt as a path. Editors add a byte-order mark and a final line break that
// the player never sees, and players put spaces around the path: those are dropped, and so is one
// pair of double quotes around it (with the spaces inside them). UTF-16 (little or big endian)
// after its byte-order mark, as Notepad saves "Unicode", is read as such; other bytes that are not
// UTF-8 are read in the system's code page (on Windows the ANSI code page).
std::string override_path(std::string content);

// The content of `path` as an override path, or nothing when the file cannot be read.
std::optional<std::string> read_override(std::string_view path);

// The folder.txt overrides that can be read, in order: the working folder's, then the one beside
// the program when that is another folder.
std::vector<std::string> overrides();

// The places to try, in order: the overrides, then the six spellings of the VIPMud folder in the
// Documents folder that Windows knows, then in the home folder's Documents when that is another
// folder (on other systems only the latter).
std::vector<std::string> folder_candidates(const std::vector<std::string>& override_folders);

// The first candidate at which anything (folder or file) exists.
std::optional<std::string> first_existing(const std::vector<std::string>& candidates);

// The same, asking each folder that holds candidates first, once and for at most `limit`: the
// candidates in a folder that is not there are skipped, and so are those in a folder that does not
// answer, which `silent` then names.
std::optional<std::string> first_existing(const std::vector<std::string>& candidates, std::chrono::milliseconds limit,
                                          std::vector<std::string>& silent);

// The discovery step: reads folder.txt from the working folder and beside the program, sets
// `st.folder`, takes the folder's lock and reports 25, 50, then done or the failure text (also
// when another run holds the lock, or when the lock cannot be made). Throws nothing.
void find_folder(run_state& st);

}  // namespace packsync
