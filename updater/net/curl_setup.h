#pragma once
// How every libcurl handle of the program is set up: the pack server's downloads and the error
// report alike reach their host the same way (certificate checks, https only, the player's proxy).
// Every libcurl option the program sets is set here.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace packsync::curl_setup {

// libcurl could not take an option or make a handle.
class setup_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct connection {
  std::string ca_bundle;      // PEM file to trust instead of the system store; empty: system store
  long connect_timeout_s = 20;
};

// Certificate and host-name checks (always on), https only (also on redirects), no signals, the
// connection time-out, a proxy's answer to CONNECT kept from the header callback, no wait for a
// name lookup under way when a handle is let go (Close must not wait for a slow resolver); on Windows, revocation checks that do not fail when the revocation server
// cannot be reached, and the proxy of the Windows settings when no proxy variable is set.
// Throws setup_error.
void common(CURL* easy, const connection& c);

// The proxy bypass list of the Windows settings (entries between ";" or white space: host names,
// "*.domain", "10.*", "<local>", "*") in libcurl's no-proxy form (host names and domains between
// commas, address ranges as CIDR). "<local>", which Windows reads as any name without a dot,
// becomes the loopback names; an entry with a wildcard elsewhere than in front of a domain or
// behind an IPv4 address's leading parts cannot be said to libcurl and is left out.
std::string no_proxy_from_bypass(std::string_view bypass);

// What a download adds: redirects, compressed bodies, the stall limit, a receive buffer of at least
// `piece_size` (libcurl may hand on_body more than that at once), progress calls (for the stop
// flag) and the callbacks with their data pointer.
struct download {
  long stall_timeout_s = 60;
  std::size_t piece_size = 8192;
  curl_write_callback on_header = nullptr;
  curl_write_callback on_body = nullptr;
  curl_xferinfo_callback on_progress = nullptr;
  char* error_text = nullptr;  // CURL_ERROR_SIZE bytes
};
void for_download(CURL* easy, const download& d);

// One GET: its URL and the object the callbacks get. `pipewait`: wait for the connection that is
// being opened to find out whether it carries many streams, rather than open one more. With
// `range_from` above 0, only the bytes from there on, and only of the version `if_range` names;
// `identity`: the body uncompressed (Accept-Encoding: identity), else any encoding libcurl can
// decode; `headers` holds the extra header lines until the next request on the handle or until it is
// freed with curl_slist_free_all.
void request(CURL* easy, const std::string& url, void* callback_data, bool pipewait, std::uint64_t range_from,
             const std::string& if_range, bool identity, curl_slist*& headers);

// A form POST of `body` (it must live until the transfer ends), whose answer is thrown away; the
// whole exchange may take at most `timeout_s`.
void post(CURL* easy, const std::string& url, const std::string& body, long timeout_s);

// The multi handle of the downloads: many transfers on one connection where the server speaks
// HTTP/2, at most `streams` on it, and no more than the server's SETTINGS_MAX_CONCURRENT_STREAMS
// (libcurl 7.88 and 8.x alike take the smaller of the two, and assume 100 until the server's
// SETTINGS have come; the transfers beyond wait inside libcurl for a free stream); at most
// `connections` to the host.
void multi(CURLM* m, long streams, long connections);
void host_connections(CURLM* m, long connections);
// The most streams libcurl opens on one HTTP/2 connection (it takes the smaller of this and what
// the server announces, once the server has said it).
void host_streams(CURLM* m, long streams);

}  // namespace packsync::curl_setup
