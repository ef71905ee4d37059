#include "updater/steps/manifest_fetch.h"

#include <cstdio>

#include "updater/fs/fs.h"
#include "updater/steps/settings.h"
#include "updater/trust/minisign.h"
#include "updater/trust/sequence_store.h"
#include "updater/trust/sha256.h"

namespace packsync {

namespace {

// A manifest line takes about 100 bytes: this is a pack of a million files. A .minisig is a few
// hundred bytes.
constexpr std::size_t manifest_limit = 256u << 20;
constexpr std::size_t signature_limit = 8192;
// How recent a change still counts as a publication under way.
constexpr std::int64_t just_changed_seconds = 600;

std::string hex_of(const std::array<unsigned char, 8>& id) {
  std::string out;
  char buf[3];
  for (unsigned char c : id) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace

manifest_fetch::manifest_fetch(const run_state& st, std::uint64_t first_id)
    : first_id_(first_id), keyed_(!st.settings.pack_key.empty()), manifest_url_(manifest_url(st.settings.pack_list_url)) {}

void manifest_fetch::arm(body& b, std::size_t limit) {
  b.h.on_head = [&b](const http_head& head) {
    b.bytes.clear();
    b.too_big = false;
    b.date = head.date;
    b.modified = head.modified;
    // A host that serves no manifest answers 404 (or anything else): it has none.
    return head.status >= 200 && head.status <= 299;
  };
  b.h.on_chunk = [&b, limit](std::string_view chunk, std::uint64_t) {
    if (b.bytes.size() + chunk.size() > limit) {
      b.too_big = true;
      return false;
    }
    b.bytes.append(chunk);
    return true;
  };
}

void manifest_fetch::start(http_client& client) {
  if (manifest_url_.empty()) return;
  arm(manifest_, manifest_limit);
  client.start(first_id_, manifest_url_, manifest_.h);
  ++left_;
  if (keyed_) {
    arm(signature_, signature_limit);
    client.start(first_id_ + 1, manifest_url_ + ".minisig", signature_.h);
    ++left_;
  }
}

bool manifest_fetch::take(const http_client::ended& end) {
  if (end.id != first_id_ && !(keyed_ && end.id == first_id_ + 1)) return false;
  body& b = end.id == first_id_ ? manifest_ : signature_;
  b.ok = end.how == http_client::ending::complete && end.head.status >= 200 && end.head.status <= 299 && !b.too_big;
  --left_;
  return true;
}

bool manifest_fetch::just_changed() const {
  for (const body* b : {&manifest_, &signature_}) {
    // an answer that says nothing of its time may be a change as well
    if (!b->date || !b->modified) return true;
    if (*b->date - *b->modified <= just_changed_seconds) return true;
  }
  return false;
}

manifest_fetch::verdict manifest_fetch::conclude(const run_state& st) {
  const bool fold_case = st.settings.fold_case;
  if (!keyed_) {
    // Without the host's key a manifest guards against transport faults only; one that is not
    // there, or is no manifest, leaves the run as it was before manifests.
    if (!manifest_.ok) return {};
    auto m = pack_manifest::parse(manifest_.bytes, fold_case);
    if (!m) return {};
    return {true, std::make_shared<const pack_manifest>(std::move(*m))};
  }
  const verdict untrusted{false, nullptr};
  const verdict mismatched{false, nullptr, just_changed()};
  if (!manifest_.ok || !signature_.ok) return mismatched;
  const auto key = minisign::parse_public_key(st.settings.pack_key);
  if (!key) return untrusted;
  const auto good = minisign::verify(*key, manifest_.bytes, signature_.bytes);
  if (!good) return mismatched;
  const auto sequence = sequence_of(good->trusted_comment);
  if (!sequence) return untrusted;
  // Signed for this pack: not the host's test pack, nor a second pack signed with the same key.
  const auto pack_named = pack_of(good->trusted_comment);
  // One that names none could be any pack's that the key signs: with a key, nothing unsure is taken.
  if (!pack_named || pack_named->empty() ||
      (*pack_named != st.settings.pack_list_url && (st.settings.pack_name.empty() || *pack_named != st.settings.pack_name)))
    return untrusted;
  auto m = pack_manifest::parse(manifest_.bytes, fold_case);
  if (!m) return untrusted;
  m->is_signed = true;

  sha256 hash;
  hash.update(manifest_.bytes);
  const seen_manifest now{*sequence, sha256_hex(hash.finish())};
  const std::string store = sequence_store_path(st.settings.sequence_store);
  const std::string pack = pack_identity(hex_of(key->id), st.settings.pack_list_url);
  const store_reading stored = read_seen(store, pack);
  // Neither the store nor its copy can be read: what was seen is not known, and any older
  // manifest might be let in, so none is.
  if (!stored.readable) return untrusted;
  const auto& seen = stored.seen;
  if (seen && now.sequence < seen->sequence) return untrusted;
  // The same sequence is the same manifest, byte for byte.
  const bool same = seen && now.sequence == seen->sequence;
  if (same && !seen->sha256_hex.empty() && seen->sha256_hex != now.sha256_hex) return untrusted;
  if (!same || seen->sha256_hex.empty()) {
    try {
      record_seen(store, pack, now);
    } catch (const fs::fs_error&) {
      // A data folder that cannot be written costs the next run its protection against an older
      // manifest, not this run its pack: this manifest has just been verified.
    }
  }
  return {true, std::make_shared<const pack_manifest>(std::move(*m))};
}

}  // namespace packsync
