#pragma once
// The pack manifest and its signature, fetched on the pack list's client while the pack list
// itself arrives, so that they cost no round trip of their own; then checked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/net/https.h"
#include "updater/steps/state.h"
#include "updater/trust/manifest.h"

namespace packsync {

class manifest_fetch {
 public:
  // The transfers take the ids `first_id` and `first_id + 1`.
  manifest_fetch(const run_state& st, std::uint64_t first_id);

  // Starts the manifest's transfer, and with a key built in its signature's.
  void start(http_client& client);
  // Takes a transfer that ended; false when it is none of ours.
  bool take(const http_client::ended& end);
  bool done() const { return left_ == 0; }

  // Once done: the manifest to use (nullptr for none), or `trusted` false when the program holds
  // the host's key and the manifest cannot be trusted: missing, not signed by that key, altered,
  // not a manifest, without a sequence, or older than the newest this user has verified. A newer
  // sequence is recorded here.
  // `changing`: not trusted because the pair is incomplete or the signature is not the
  // manifest's, while the server says one of the two changed within the last minutes (or gives no
  // time for one): a publication may be under way, and a second look a moment later may find the
  // pair whole.
  struct verdict {
    bool trusted = true;
    std::shared_ptr<const pack_manifest> manifest;
    bool changing = false;
  };
  verdict conclude(const run_state& st);

 private:
  struct body {
    std::string bytes;
    bool ok = false;        // a whole 2xx response
    bool too_big = false;
    // the answer's "date" and "last-modified"
    std::optional<std::int64_t> date, modified;
    http_client::handlers h;
  };
  void arm(body& b, std::size_t limit);
  bool just_changed() const;

  std::uint64_t first_id_;
  bool keyed_;
  int left_ = 0;
  std::string manifest_url_;
  body manifest_;
  body signature_;
};

}  // namespace packsync
