#include "updater/steps/settings.h"

#include "build_settings.h"

namespace packsync {

settings build_settings() {
  settings s;
  s.pack_list_url = std::string("https://") + PACKSYNC_PACK_HOST + "/soundpacklist.php";
  s.error_url = std::string("https://") + PACKSYNC_ERROR_HOST + "/logerrors.php";
  s.ca_bundle = PACKSYNC_CA_BUNDLE;
  s.pack_key = PACKSYNC_PACK_KEY;
  s.pack_name = PACKSYNC_PACK_NAME;
  s.version = PACKSYNC_VERSION;
#ifdef _WIN32
  // The release is a Windows zip; elsewhere the program does not update itself.
  s.release_url = std::string("https://") + PACKSYNC_PACK_HOST + "/packsync/release.json";
#endif
#ifdef _WIN32
  // Windows file systems ignore letter case.
  s.fold_case = true;
#endif
  return s;
}

std::string manifest_url(const std::string& pack_list_url) {
  // Keeps everything up to and including the last slash; without a slash only the manifest's name
  // is left.
  const std::size_t slash = pack_list_url.rfind('/');
  return pack_list_url.substr(0, slash == std::string::npos ? 0 : slash + 1) + "soundpacklist.manifest";
}

std::string file_url(const std::string& pack_list_url, const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = pack_list_url + "?file=";
  // The unsigned type keeps bytes above 127 from becoming negative table indexes below. A slash is
  // encoded too: "a/é" in UTF-8 becomes "a%2F%C3%A9".
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 0xF]);
    }
  }
  return url;
}

}  // namespace packsync
