#pragma once
// The pack list download: the step that fetches the pack server's list of every folder and file of
// the current sound pack and turns each element into a pending change.
#include <optional>
#include <string_view>

#include "updater/steps/change.h"
#include "updater/steps/state.h"

namespace packsync {

inline constexpr const char* pack_list_failure =
    "I was unable to download the current pack information. Please try again later.";

// The pending changes a pack list body stands for, in its order: a folder as
// (path, "directory", "directory"), anything else as (path, stamp, "create"). Empty when the body
// is not strict UTF-8, not JSON, or not an array of [path text, stamp text or number] pairs.
std::optional<change_list> parse_pack_list(std::string_view body);

// The worker step: makes st.client if there is none, downloads st.settings.pack_list_url with the
// gauge following the bytes received, and appends the pack list's entries to st.files. The pack
// manifest comes at the same time (updater/steps/manifest_fetch.h) and is kept in st.manifest.
// Ends with st.prg finished, or failed with pack_list_failure, or with manifest_failure when the
// program holds the host's key and the manifest cannot be trusted (st.files then untouched);
// after Close (st.stop) it returns early with st.prg and st.files as they were. Throws nothing.
void get_files(run_state& st);

}  // namespace packsync
