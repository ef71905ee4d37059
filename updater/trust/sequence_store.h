#pragma once
// The newest manifest this user has verified, per pack: its sequence and the SHA-256 of its text,
// kept in the user's own data folder (never in a pack folder, which the pack's host or another
// account may reset), so that a host, mirror or CDN that hands out an older signed manifest
// again, or another one under the same sequence, is refused.
//
// The store is written whole (a temporary file, flushed to the disk, renamed over the old one),
// then once more as a second copy beside it. A store that cannot be read, or holds anything but
// whole lines of its own shape (a file left empty or full of zeros by a power cut), falls back to
// the copy; it never counts as "nothing seen", which would let any older manifest in.
#include <cstdint>
#include <optional>
#include <string>

namespace packsync {

// The store's file: `configured` when set (tests), else packsync's file in fs::app_data(); empty
// when the system names no data folder.
std::string sequence_store_path(const std::string& configured);
// Its second copy, beside it.
std::string sequence_store_copy(const std::string& store);

// The pack is named by the key that signs its manifest and the pack list's URL.
std::string pack_identity(const std::string& key_id_hex, const std::string& pack_list_url);

struct seen_manifest {
  std::uint64_t sequence = 0;
  // 64 hex digits; empty in a line of the store's first shape, which held the sequence alone.
  std::string sha256_hex;
};

struct store_reading {
  // False when neither the store nor its copy could be read while at least one of them is there.
  bool readable = true;
  // The newest manifest either holds for the pack; nothing when neither names it.
  std::optional<seen_manifest> seen;
};

store_reading read_seen(const std::string& store, const std::string& pack);

// Records `seen` for `pack`, keeping every other pack's line of whichever of the two files can be
// read, into the store and then its copy. fs::fs_error when either cannot be written.
void record_seen(const std::string& store, const std::string& pack, const seen_manifest& seen);

}  // namespace packsync
