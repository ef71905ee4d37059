#pragma once
// The pack list download: the step that fetches the pack server's list of every folder and file of
// the current sound pack and turns each element into a pending change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "updater/steps/change.h"
#include "updater/steps/state.h"

namespace packsync {

inline constexpr const char* pack_list_failure =
    "I was unable to download the current pack information. Please try again later.";

// No pack is near these: the game's has a few thousand entries, and 100,000 (7 MB) is the largest
// the benchmarks try. A list past either is refused as a whole, with the step's failure, so that a
// list blown up by its compression (2 GiB of spaces around one entry) neither fills the memory nor
// passes for a pack of one entry, which would delete the rest.
inline constexpr std::uint64_t pack_list_most_bytes = 128u << 20;  // decoded
inline constexpr std::size_t pack_list_most_entries = 500000;

// The pending changes a pack list body stands for, in its order: a folder as
// (path, "directory", "directory"), anything else as (path, stamp, "create"). Empty when the body
// is not strict UTF-8, not JSON, or not an array of [path text, stamp text or number] pairs.
std::optional<change_list> parse_pack_list(std::string_view body);

// The worker step: makes st.client if there is none, downloads st.settings.pack_list_url with the
// gauge following the bytes received, and appends the pack list's entries to st.files. The pack
// manifest comes at the same time (updater/steps/manifest_fetch.h) and is kept in st.manifest. A
// try that does not reach the server, breaks or gets a busy answer is tried again under the update
// pass's policy (st.settings.retry), within its list_patience. Ends with st.prg finished, or
// failed with pack_list_failure, or with manifest_failure when the program holds the host's key
// and the manifest cannot be trusted (st.files then untouched); after Close (st.stop) it returns
// early with st.prg and st.files as they were. Throws nothing.
void get_files(run_state& st);

}  // namespace packsync
