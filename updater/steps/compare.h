#pragma once
// The local comparison: which pending changes the local copy already satisfies, which pack files
// are newer than their local copies, and which local entries the pack no longer holds.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/steps/change.h"
#include "updater/steps/state.h"

namespace packsync {

inline const std::string pack_unreadable_text =
    "I couldn't read your sound pack folder. Please check that you can open it, then try again.";

// The key under which a path is paired. A local path ("\" between components) is turned into the
// pack list's "/" form; a pending change's path is taken as it is. With `fold_case` (a file system
// that ignores letter case) paths that differ only in letter case get one key.
std::string match_key(std::string_view path, bool local, bool fold_case);

// The pack's files directly in the VIPMud folder: the six fixed names, then every other file that
// the pack list `files` holds there, in list order, each once (letter case folded with
// `fold_case`). Each is compared like any pack file, so it is fetched once and not at every run.
std::vector<std::string> root_names(const change_list& files, bool fold_case);

// The local side of the comparison: everything in Zarnith (then Zarnith itself), sounds\Zarnith
// and everything in it, sounds alone, then the root files named in `roots` (by default the six
// fixed names), each only when it is there. Only the six fixed names can ever become deletions:
// another root file is listed only when the pack holds it, since a file directly in the VIPMud
// folder that the pack does not name may well be the player's own.
// Temporary files of our own downloads that a killed run left behind, in the pack folders or
// directly in the VIPMud folder, are deleted on the way and not listed.
// Throws fs::fs_error when a pack folder that is there cannot be listed.
std::vector<listing_entry> local_listing(const std::string& folder);
std::vector<listing_entry> local_listing(const std::string& folder, const std::vector<std::string>& roots);

// Pairs each local entry, in order, with the first pending change of the same key in `files` as
// it stands at that moment (earlier removals and appended deletions included). A local folder, or
// a local file at least as new as the pack's, removes the change; an older local file marks it
// "update"; a local file paired with a change whose stamp is no time removes it too, so nothing is
// fetched over the other kind. A refused change pairs with nothing. An unpaired local entry is
// appended as "delete". `report` gets the
// share of local entries done before each one, in percent. Once `stop` is set it returns at the next
// entry with what it has, which is then of no use to anyone.
change_list reconcile(change_list files, const std::vector<listing_entry>& local, bool fold_case,
                      const std::function<void(int)>& report = {}, const std::atomic<int>* stop = nullptr);

// The comparison step: lists the local copy of `st.folder`, reconciles `st.files` with it, puts
// the deletions of folders after everything in them (updater/steps/deletions.h), counts the local
// pack's files into `st.local_files`, and reports progress, then done, or the failure text when a pack folder cannot be read. After Close
// (`st.stop`) it ends at its next entry and publishes nothing more.
void load_local(run_state& st);

}  // namespace packsync
