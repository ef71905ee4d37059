#pragma once
// Signatures in minisign's format, as the game host makes them with `minisign -S`: the pack
// manifest's and the release manifest's. Verified with libsodium; a key is the base64 line of the
// host's minisign.pub.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace packsync::minisign {

struct public_key {
  std::array<unsigned char, 8> id{};    // the key id, as the signature names it
  std::array<unsigned char, 32> key{};  // Ed25519
};

// The key from the base64 line of minisign.pub, or from the whole file (its untrusted comment line
// and the base64 line); nothing when it is no Ed25519 minisign key.
std::optional<public_key> parse_public_key(std::string_view text);

struct verified {
  // The text after "trusted comment: ", without its line break: signed together with the
  // signature, so the host's sequence number in it can be trusted.
  std::string trusted_comment;
};

// Checks a whole .minisig file over `message`: the key id, the signature (Ed25519 over the message,
// or over its BLAKE2b-512 for the prehashed signatures that minisign makes by default) and the
// global signature over the trusted comment. Nothing on any failure, whatever its cause.
std::optional<verified> verify(const public_key& key, std::string_view message, std::string_view signature_file);

}  // namespace packsync::minisign
