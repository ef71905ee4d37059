// The minisign verifier for the core tests under wine, which link no libsodium (it lies in the
// Windows libraries' cache, for the release build): every signature is refused, as the real
// verifier refuses a bad one. The real verifier is compiled here too (packsync_signed_compiles)
// and linked into the Windows program.
#include "updater/trust/minisign.h"

namespace packsync::minisign {

std::optional<public_key> parse_public_key(std::string_view) { return std::nullopt; }
std::optional<verified> verify(const public_key&, std::string_view, std::string_view) { return std::nullopt; }

}  // namespace packsync::minisign
