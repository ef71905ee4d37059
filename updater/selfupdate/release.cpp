/*
 * Turns a fetched manifest and its signature into a verdict on whether an update is on offer.
 * judge_release tests the key first, then the signature over the raw manifest text, and only then
 * has parse_release read the JSON, so on that path the parser sees nothing unsigned. The versions
 * are compared last, and the caller's release is written only for the verdict newer.
 */
#include "updater/selfupdate/release.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "updater/fs/versions.h"
#include "updater/trust/minisign.h"

namespace packsync {

namespace {

// A bad digit partway leaves the earlier bytes already written, so out counts only when the result
// is true.
bool is_hex_digest(const std::string& text, std::array<unsigned char, 32>& out) {
  if (text.size() != 64) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "7f" gives 7 * 16 + 15 = 127.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// A file name beside the manifest: no folder, nothing the server or a URL could read otherwise.
bool is_plain_name(const std::string& name) {
  // Refusing a leading dot also rules out "." and "..".
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view version) {
  return fs::versions::numbers(version);
}

bool newer_version(std::string_view offered, std::string_view running) { return fs::versions::later(offered, running); }

std::optional<release> parse_release(std::string_view manifest, std::string_view manifest_url) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends at the next check.
  const auto doc = nlohmann::json::parse(manifest, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version"), zip = doc.find("zip"), size = doc.find("size"), sha = doc.find("sha256");
  // Each member is tested against end() before its iterator is read. A negative or fractional size
  // is not an unsigned number and fails here.
  if (version == doc.end() || !version->is_string() || zip == doc.end() || !zip->is_string() || size == doc.end() ||
      !size->is_number_unsigned() || sha == doc.end() || !sha->is_string())
    return std::nullopt;
  release r;
  r.version = version->get<std::string>();
  if (!version_numbers(r.version)) return std::nullopt;
  r.size = size->get<std::uint64_t>();
  if (!is_hex_digest(sha->get<std::string>(), r.sha256)) return std::nullopt;
  const std::string name = zip->get<std::string>();
  if (name.starts_with("https://") && name.find_first_of(" \t\r\n\"<>\\") == std::string::npos) {
    r.zip_url = name;
  } else if (is_plain_name(name)) {
    // The slash is kept: "a/b/release.json" and "new.zip" give "a/b/new.zip".
    const size_t folder_end = manifest_url.rfind('/');
    if (folder_end == std::string_view::npos) return std::nullopt;
    r.zip_url = std::string(manifest_url.substr(0, folder_end + 1)) + name;
  } else {
    return std::nullopt;
  }
  return r;
}

release_verdict judge_release(std::string_view key_text, std::string_view running_version, std::string_view manifest,
                              std::string_view signature, std::string_view manifest_url, release& out) {
  const auto key = minisign::parse_public_key(key_text);
  if (!key) return release_verdict::none;
  if (!minisign::verify(*key, manifest, signature)) return release_verdict::refused;
  auto r = parse_release(manifest, manifest_url);
  if (!r) return release_verdict::refused;
  if (!newer_version(r->version, running_version)) return release_verdict::current;
  out = std::move(*r);
  return release_verdict::newer;
}

}  // namespace packsync
