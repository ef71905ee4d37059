// SHA-256 through the Windows CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "updater/trust/sha256.h"

namespace packsync {

struct sha256::impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {

BCRYPT_HASH_HANDLE open_hash() {
  // BCRYPT_SHA256_ALG_HANDLE, the pseudo-handle of Windows 10, is not known to every MinGW and
  // wine; an algorithm provider opened once serves every hash of the process.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) a = nullptr;
    return a;
  }();
  if (!alg) throw std::runtime_error("SHA-256 is not available");
  BCRYPT_HASH_HANDLE h = nullptr;
  if (BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) != 0) throw std::runtime_error("SHA-256 cannot start");
  return h;
}

}  // namespace

sha256::sha256() : impl_(std::make_unique<impl>()) { impl_->hash = open_hash(); }
sha256::~sha256() = default;
sha256::sha256(sha256&&) noexcept = default;
sha256& sha256::operator=(sha256&&) noexcept = default;

void sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0) != 0)
      throw std::runtime_error("SHA-256 failed");
    bytes.remove_prefix(n);
  }
}

sha256_digest sha256::finish() {
  sha256_digest d{};
  if (BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0) != 0)
    throw std::runtime_error("SHA-256 failed");
  reset();
  return d;
}

void sha256::reset() {
  BCRYPT_HASH_HANDLE fresh = open_hash();
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  impl_->hash = fresh;
}

}  // namespace packsync
