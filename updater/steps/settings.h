#pragma once
// Where the pack server and the error endpoint are, and which CA to trust.
#include <string>

#include "updater/steps/retry.h"

namespace packsync {

// Downloads in flight at once during the update pass (on HTTP/2, as far as the server allows; an
// HTTP/1.1-only server gets at most 4). Each file costs its stream a round trip, so over a long
// link the pass takes about files / this round trips on top of its bytes' time.
inline constexpr long default_transfers_in_flight = 256;

struct settings {
  std::string pack_list_url;  // https://HOST/soundpacklist.php
  std::string error_url;      // https://HOST/logerrors.php
  std::string ca_bundle;      // PEM file to trust instead of the system store; empty: system store
  // The game host's minisign public key, the base64 line of its minisign.pub; empty: none, and a
  // manifest only guards against transport faults.
  std::string pack_key;
  // A name of the pack that a signed manifest's "pack:" may give in place of the pack list's URL
  // (so that a host can move the list without signing for the new URL); empty: the URL only.
  std::string pack_name;
  // Where downloads that failed part-way keep their bytes for the next run; empty: the user's data
  // folder's (updater/steps/partials.h).
  std::string partials_folder;
  // The file of the newest manifest sequences verified; empty: the user's data folder's.
  std::string sequence_store;
  // This program's version, and where the host says which is the newest (beside the pack list).
  std::string version;
  std::string release_url;  // https://HOST/packsync/release.json
  // Whether local and pack paths that differ only in letter case name the same file.
  bool fold_case = false;
  // See default_transfers_in_flight.
  long transfers_in_flight = default_transfers_in_flight;
  // No connection within this many seconds: that try of a download failed unreached.
  long connect_timeout_s = 20;
  // No byte for this many seconds, or no answer this long after the request: that try broke.
  long stall_timeout_s = 60;
  // When downloads, replacements and deletions are tried again.
  retry_policy retry;
};

// The values this binary was built with.
settings build_settings();

// The pack server's URL for one file: the pack list URL, "?file=" and the path, percent-encoded
// so that the server receives the path's bytes unchanged.
std::string file_url(const std::string& pack_list_url, const std::string& path);

// The pack manifest's URL beside the pack list's: "soundpacklist.manifest" in place of the list's
// last path component (https://HOST/soundpacklist.manifest); its minisign signature is the same
// URL with ".minisig".
std::string manifest_url(const std::string& pack_list_url);

}  // namespace packsync
