#pragma once
// The comparison by content, where the pack manifest gives each file's size and SHA-256: a
// redeploy that gives every file a new time costs nothing, and a file put back in an older
// version is still fetched.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater/steps/change.h"
#include "updater/trust/manifest.h"
#include "updater/trust/verified_files.h"

namespace packsync {

struct content_figures {
  std::uint64_t files_hashed = 0;
  std::uint64_t bytes_read = 0;
};

// Runs before the pairing by time (reconcile), over the local entries that pair with a pack file
// the manifest lists, and changes their listed times so that the pairing decides by content, as
// the signed hash says and whatever the list's dates say:
//  - a local size other than the manifest's: the file is older than any stamp, so it is updated;
//  - the same size: the file's bytes are the manifest's when `known` holds the manifest's hash for
//    the file as it is on disk; else the file is read and hashed. The same bytes make the file up
//    to date (its time raised to the pack's stamp where it is older); other bytes make it older
//    than any stamp.
// `known` (none: every file of the same size is read) is left holding exactly the files found to
// be the manifest's, as they are on disk now. `files` is the pending-change list as the pack list
// made it. Once `stop` is set it returns.
content_figures check_content(std::vector<listing_entry>& local, const change_list& files,
                              const pack_manifest& manifest, const std::string& folder, bool fold_case,
                              const std::atomic<int>* stop = nullptr, verified_files* known = nullptr);

// Where a manifest decides by content, a local file's time is never set later than the server's
// Date (or, without one, this machine's clock) plus this: a list with dates far in the future, from
// a host whose clock is wrong or from anyone beside a genuine manifest, would otherwise leave the
// file newer than every later stamp, and its next same-size update unseen.
inline constexpr double stamp_skew_s = 60;
double bounded_stamp(double stamp, std::optional<std::int64_t> answer_date);

// With a signed manifest: a local file that the manifest lists is the host's, whatever the
// (unsigned) pack list leaves out, and is not deleted.
void keep_listed_files(change_list& files, const pack_manifest& manifest);

// With a signed manifest, folders follow its files. A folder's entry at the path of one of its
// files is refused, before anything is paired, so that the file's entry is the one that counts and
// its place is never taken by an empty folder.
void refuse_folders_at_files(change_list& files, const pack_manifest& manifest);
// And after the pairing, a folder still to be made is made only where one of its files goes below
// it: the unsigned pack list's other folders are left out.
void drop_folders_without_files(change_list& files, const pack_manifest& manifest);

}  // namespace packsync
