#pragma once
// The release manifest: the game host's word on the newest version of this program, signed with
// the host's minisign key. A small JSON object beside the pack list, packsync/release.json:
//
//   {"version": "1.1", "zip": "packsync-1.1-windows-x64.zip", "size": 12345678, "sha256": "<64 hex>"}
//
// "zip" is a file name beside the manifest or an https URL; its signature is release.json.minisig.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packsync {

struct release {
  std::string version;
  std::string zip_url;  // absolute
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
};

// "1.10.2" as its numbers {1, 10, 2}; nothing unless it is numbers of at most 9 digits between
// single dots, none with a leading zero (the version folders' rule, updater/fs/versions.h).
std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view version);

// Whether `offered` is a later version than `running`, number by number (1.10 after 1.9; 1.1 and
// 1.1.0 the same). False when either is no version.
bool newer_version(std::string_view offered, std::string_view running);

// The manifest's content, with its zip's URL made absolute against `manifest_url`; nothing for
// anything else than the object above (the types checked, unknown members ignored).
std::optional<release> parse_release(std::string_view manifest, std::string_view manifest_url);

enum class release_verdict {
  none,     // no manifest, an error status, no network: nothing to say
  refused,  // a manifest whose signature does not hold, or that is no release manifest
  current,  // a release that is not later than this program
  newer,    // a later release, signed with the key
};

// What a fetched manifest and signature say, given the key built in (the base64 line) and this
// program's version. An empty or unusable key gives `none`: without a key there is no self-update.
release_verdict judge_release(std::string_view key_text, std::string_view running_version, std::string_view manifest,
                              std::string_view signature, std::string_view manifest_url, release& out);

}  // namespace packsync
