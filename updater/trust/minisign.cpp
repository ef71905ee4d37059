#include "updater/trust/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace packsync::minisign {

namespace {

// The lines of a minisign file, without their line breaks (a file written on Windows has "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Exactly `size` bytes from one line of standard base64, or nothing.
template <std::size_t size>
std::optional<std::array<unsigned char, size>> decode(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  std::array<unsigned char, size> out{};
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (len != size || end != line.data() + line.size()) return std::nullopt;
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init is safe to call from several threads and more than once; -1 is its only failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<public_key> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // The base64 line is the first line that is neither empty nor the untrusted comment.
  for (std::string_view line : lines_of(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    const auto raw = decode<42>(line);
    if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    public_key key;
    std::copy_n(raw->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
    return key;
  }
  return std::nullopt;
}

std::optional<verified> verify(const public_key& key, std::string_view message, std::string_view signature_file) {
  if (!sodium_ready()) return std::nullopt;
  const auto lines = lines_of(signature_file);
  // Four lines, and at most an empty one after them (the last line break).
  if (lines.size() < 4 || (lines.size() == 5 && !lines[4].empty()) || lines.size() > 5) return std::nullopt;
  if (!starts_with(lines[0], untrusted_prefix) || !starts_with(lines[2], trusted_prefix)) return std::nullopt;

  // The signature line: the algorithm ("Ed" over the message itself, "ED" over its BLAKE2b-512),
  // the key id and the Ed25519 signature.
  const auto sig = decode<74>(lines[1]);
  if (!sig || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return std::nullopt;
  if (!std::equal(key.id.begin(), key.id.end(), sig->begin() + 2)) return std::nullopt;
  const unsigned char* signature = sig->data() + 10;

  int ok;
  if ((*sig)[1] == 'D') {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (ok != 0) return std::nullopt;

  // The global signature binds the trusted comment to this signature.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  const auto global = decode<64>(lines[3]);
  if (!global) return std::nullopt;
  std::vector<unsigned char> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return std::nullopt;
  return verified{std::string(comment)};
}

}  // namespace packsync::minisign
