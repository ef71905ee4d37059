#include "updater/net/curl_setup.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

namespace packsync::curl_setup {

namespace {

// More than the 32 KiB that libcurl's HTTP/2 layer reads off a connection at once (see for_download).
constexpr long receive_buffer = 64 * 1024;

void set(CURL* easy, CURLoption option, long value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw setup_error("libcurl refused an option");
}
void set(CURL* easy, CURLoption option, const char* value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw setup_error("libcurl refused an option");
}
// Pointers, and curl_off_t values, which are not `long` everywhere.
template <typename Value>
void set_pointer(CURL* easy, CURLoption option, Value value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw setup_error("libcurl refused an option");
}
void set(CURLM* m, CURLMoption option, long value) {
  if (curl_multi_setopt(m, option, value) != CURLM_OK) throw setup_error("libcurl refused an option");
}

#ifdef _WIN32
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct windows_proxy {
  std::string proxy;
  std::string no_proxy;  // the bypass list, in libcurl's form
};

// The proxy of the player's Windows settings, used when no proxy variable is set (libcurl reads
// those itself): the "https=" entry of a per-scheme list, or the one proxy for every scheme, with
// the settings' bypass list. Automatic configuration (WPAD, a .pac script) is not evaluated.
// Empty: connect directly.
windows_proxy system_proxy() {
  // Windows looks environment names up without regard to case. Asked with no room, it gives the
  // size the value needs with its terminator: more than 1 for a value that is set and not empty.
  for (const wchar_t* name : {L"https_proxy", L"all_proxy"})
    if (GetEnvironmentVariableW(name, nullptr, 0) > 1) return {};
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::wstring list = config.lpszProxy ? config.lpszProxy : L"";
  const std::wstring bypass = config.lpszProxyBypass ? config.lpszProxyBypass : L"";
  for (LPWSTR s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
    if (s) GlobalFree(s);
  std::wstring chosen;
  for (size_t at = 0; at < list.size();) {
    const size_t end = (std::min)(list.find_first_of(L"; ", at), list.size());
    const std::wstring item = list.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find(L'=');
    if (eq == std::wstring::npos) {
      if (chosen.empty()) chosen = item;
    } else if (_wcsicmp(item.substr(0, eq).c_str(), L"https") == 0) {
      chosen = item.substr(eq + 1);
      break;
    }
  }
  if (chosen.empty()) return {};
  return {utf8(chosen), no_proxy_from_bypass(utf8(bypass))};
}
#endif

// "10.*", "192.168.*.*": the leading parts of an IPv4 address, as a CIDR range; empty otherwise.
std::string ipv4_range(std::string_view entry) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t dot = entry.find('.', at);
    parts.push_back(entry.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 4) return {};
  size_t fixed = 0;
  while (fixed < parts.size() && parts[fixed] != "*") {
    const std::string_view p = parts[fixed];
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(p)) > 255)
      return {};
    ++fixed;
  }
  if (fixed == 0 || fixed == parts.size()) return {};
  for (size_t k = fixed; k < parts.size(); ++k)
    if (parts[k] != "*") return {};
  std::string out;
  for (size_t k = 0; k < 4; ++k) out += std::string(k ? "." : "") + (k < fixed ? std::string(parts[k]) : std::string("0"));
  return out + "/" + std::to_string(8 * fixed);
}

}  // namespace

std::string no_proxy_from_bypass(std::string_view bypass) {
  std::string out;
  auto add = [&](std::string_view item) {
    if (!out.empty()) out += ',';
    out += item;
  };
  size_t at = 0;
  while (at < bypass.size()) {
    const size_t end = (std::min)(bypass.find_first_of("; \t\r\n,", at), bypass.size());
    std::string_view entry = bypass.substr(at, end - at);
    at = end + 1;
    if (const size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
    // a port says nothing to libcurl, which bypasses a host on every port ("[::1]:8080" keeps its address)
    if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon)
      entry = entry.substr(0, colon);
    if (entry.empty()) continue;
    if (entry == "*") {
      add("*");
    } else if (entry == "<local>") {
      add("localhost,127.0.0.1,::1");
    } else if (entry.find('*') == std::string_view::npos) {
      add(entry);
    } else if (entry.starts_with("*.") && entry.find('*', 1) == std::string_view::npos) {
      add(entry.substr(1));  // ".domain": the domain's hosts (libcurl takes the domain itself too)
    } else if (const std::string range = ipv4_range(entry); !range.empty()) {
      add(range);
    }
  }
  return out;
}

void common(CURL* e, const connection& c) {
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!c.ca_bundle.empty()) set(e, CURLOPT_CAINFO, c.ca_bundle.c_str());
#ifdef _WIN32
  // Schannel otherwise fails whenever the revocation server cannot be reached.
  set(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  // Read once per process: the settings do not change under a run, and the registry read is slow.
  static const windows_proxy proxy = system_proxy();
  if (!proxy.proxy.empty()) {
    set(e, CURLOPT_PROXY, proxy.proxy.c_str());
    if (!proxy.no_proxy.empty()) set(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  }
#endif
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  set(e, CURLOPT_PROTOCOLS_STR, "https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  set(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  set(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  set(e, CURLOPT_CONNECTTIMEOUT, c.connect_timeout_s);
  // The proxy's "HTTP/1.1 200 Connection established" (or its 502) is not the server's answer.
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if CURL_AT_LEAST_VERSION(7, 87, 0)
  // Removing a handle whose name lookup runs in libcurl's resolver thread otherwise waits for the
  // lookup to end, which can take many seconds; with this the thread is left to end by itself.
  set(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  // HTTP/2 where the server offers it (through TLS's protocol negotiation), HTTP/1.1 otherwise. A
  // libcurl built without HTTP/2 refuses to be asked for it, and then speaks HTTP/1.1 alone.
  static const bool has_http2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  if (has_http2) set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
}

void for_download(CURL* e, const download& d) {
  set(e, CURLOPT_FOLLOWLOCATION, 1L);
  set(e, CURLOPT_MAXREDIRS, 5L);
  // A stall, not a slow but steady download, is what fails a transfer.
  set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(e, CURLOPT_LOW_SPEED_TIME, d.stall_timeout_s);
  set(e, CURLOPT_ACCEPT_ENCODING, "");
  // Not the pieces' size: libcurl 7.88 pauses its HTTP/2 parser when a DATA frame does not fit
  // the room left in this buffer, and the parser leaves the rest of that frame, its end-of-stream
  // flag included, until it is handed more bytes. When the paused frame was the response's last
  // and nothing else comes on the connection, a body without content-length (a compressed pack
  // list) never ends and fails as a stall. One read of libcurl's HTTP/2 layer takes at most 32 KiB
  // off the connection, so with room for more than that the data of a lone stream, as the pack
  // list's is, always fits. (Later libcurl releases buffer such data themselves.)
  set(e, CURLOPT_BUFFERSIZE, (std::max)(static_cast<long>(d.piece_size), receive_buffer));
  set(e, CURLOPT_NOPROGRESS, 0L);
  if (d.error_text) set_pointer(e, CURLOPT_ERRORBUFFER, d.error_text);
  set_pointer(e, CURLOPT_HEADERFUNCTION, d.on_header);
  set_pointer(e, CURLOPT_WRITEFUNCTION, d.on_body);
  set_pointer(e, CURLOPT_XFERINFOFUNCTION, d.on_progress);
}

void request(CURL* e, const std::string& url, void* data, bool pipewait, std::uint64_t range_from,
             const std::string& if_range, bool identity, curl_slist*& headers) {
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_ACCEPT_ENCODING, identity ? "identity" : "");
  set(e, CURLOPT_HTTPGET, 1L);
  set_pointer(e, CURLOPT_HEADERDATA, data);
  set_pointer(e, CURLOPT_WRITEDATA, data);
  set_pointer(e, CURLOPT_XFERINFODATA, data);
  set(e, CURLOPT_PIPEWAIT, pipewait ? 1L : 0L);
  set_pointer(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);
  headers = nullptr;
  if (range_from == 0) {
    set_pointer(e, CURLOPT_RANGE, static_cast<const char*>(nullptr));
    return;
  }
  set(e, CURLOPT_RANGE, (std::to_string(range_from) + "-").c_str());
  // Without a validator the rest could come from another version of the file.
  if (if_range.empty()) throw setup_error("a range needs the version it belongs to");
  headers = curl_slist_append(nullptr, ("If-Range: " + if_range).c_str());
  if (!headers) throw setup_error("no memory for a header");
  set_pointer(e, CURLOPT_HTTPHEADER, headers);
}

namespace {
// The endpoint's answer is of no interest, and libcurl would print it to stdout otherwise.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
}  // namespace

void post(CURL* e, const std::string& url, const std::string& body, long timeout_s) {
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_TIMEOUT, timeout_s);
  // libcurl sends application/x-www-form-urlencoded for a body given this way.
  set_pointer(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(e, CURLOPT_POSTFIELDS, body.c_str());
  set_pointer(e, CURLOPT_WRITEFUNCTION, &discard);
}

void multi(CURLM* m, long streams, long connections) {
  set(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  host_streams(m, streams);
  host_connections(m, connections);
}

void host_connections(CURLM* m, long connections) { set(m, CURLMOPT_MAX_HOST_CONNECTIONS, connections); }

void host_streams(CURLM* m, long streams) { set(m, CURLMOPT_MAX_CONCURRENT_STREAMS, streams); }

}  // namespace packsync::curl_setup
