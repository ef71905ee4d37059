#pragma once
// SHA-256, computed piece by piece as a download streams in or a local file is read. The system's
// own implementation does the work (OpenSSL's libcrypto, which libcurl brings along, on Linux;
// the Windows CNG on Windows), since both use the processor's SHA instructions: hashing must not
// slow a download on a fast link.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace packsync {

using sha256_digest = std::array<unsigned char, 32>;

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(sha256&&) noexcept;
  sha256& operator=(sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything since the start or the last reset; the hash starts over after it.
  sha256_digest finish();
  void reset();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// 64 lower- or upper-case hex digits; nothing otherwise.
std::optional<sha256_digest> sha256_from_hex(std::string_view hex);
std::string sha256_hex(const sha256_digest& d);

}  // namespace packsync
