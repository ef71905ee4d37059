#pragma once
// The pack manifest: the game host's list of every pack file with its size and SHA-256, published
// beside the pack list and signed with minisign. Its text, one line per file:
//
//   # packsync pack manifest 1
//   <SHA-256, 64 hex digits> TAB <size in bytes> TAB <path as in the pack list>
//
// UTF-8, lines ending in LF; further lines that begin with "#" are comments. The hash comes first
// and the path last, so that `cut -f1,3` and one tab made two spaces give sha256sum's own lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "updater/trust/sha256.h"

namespace packsync {

inline constexpr std::string_view manifest_first_line = "# packsync pack manifest 1";

// The pack's failure for a manifest that a program with the host's key cannot trust.
inline constexpr const char* manifest_failure =
    "I couldn't make sure that the sound pack really comes from the game's server, so I haven't "
    "changed anything. Please try again later, and if this keeps happening, tell the game's staff.";

struct manifest_file {
  std::uint64_t size = 0;
  sha256_digest sha256{};
};

class pack_manifest {
 public:
  // Nothing when the text is not a manifest: another first line, a line of another shape, a size
  // that is no number, a path named twice (with `fold_case`, also in another letter case).
  static std::optional<pack_manifest> parse(std::string_view text, bool fold_case);

  // The file at `path`, a pack list path ("/" between components) or a local one ("\").
  const manifest_file* find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }
  // Whether `path` is a folder above one of the files (same forms as find()).
  bool holds_below(std::string_view path) const;

  // Checked with the host's key built into the program: then only what it lists is fetched, and
  // nothing it lists is deleted.
  bool is_signed = false;

 private:
  std::string key_of(std::string_view path) const;
  std::unordered_map<std::string, manifest_file> files_;
  std::unordered_set<std::string> folders_;
  bool fold_case_ = false;
};

// The host's sequence number from a signature's trusted comment: "sequence:N" where the host's
// signing step wrote one, else minisign's own "timestamp:N". Nothing when neither is there.
std::optional<std::uint64_t> sequence_of(std::string_view trusted_comment);

// Which pack a signature's trusted comment says the manifest is for: the value of its "pack:"
// word (the pack list's URL, or a name of the pack), as the host's signing step writes it; empty
// when there is none (a manifest signed before the word was written). Nothing when it is given
// empty, or more than once.
std::optional<std::string> pack_of(std::string_view trusted_comment);

}  // namespace packsync
