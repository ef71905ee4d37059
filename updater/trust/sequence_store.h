#pragma once
// The newest manifest sequence this user has verified, per pack: kept in the user's own data
// folder (never in a pack folder, which the pack's host or another account may reset), so that a
// host, mirror or CDN that hands out an older signed manifest again is refused.
#include <cstdint>
#include <optional>
#include <string>

namespace packsync {

// The store's file: `configured` when set (tests), else packsync's file in fs::app_data(); empty
// when the system names no data folder.
std::string sequence_store_path(const std::string& configured);

// The pack is named by the key that signs its manifest and the pack list's URL.
std::string pack_identity(const std::string& key_id_hex, const std::string& pack_list_url);

// The newest sequence stored for `pack`; nothing when none is (or the store cannot be read).
std::optional<std::uint64_t> stored_sequence(const std::string& store, const std::string& pack);

// Records `sequence` for `pack`, keeping every other pack's line; the file is replaced whole.
// fs::fs_error when it cannot be written.
void store_sequence(const std::string& store, const std::string& pack, std::uint64_t sequence);

}  // namespace packsync
