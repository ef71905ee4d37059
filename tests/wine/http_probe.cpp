// http_probe: the program's own HTTPS client (program.dll, over the libcurl beside it) fetching
// URLs, each over a client of its own, as a run fetches the pack list. For each URL it prints one
// JSON object a line:
//
//   {"url": U, "status": S, "bytes": B, "room": R}
//   {"url": U, "error": E}
//
// room: how many downloads the client would keep in flight after that response, 256 once the
// server has answered over HTTP/2, 4 over HTTP/1.1. A first line tells what the libcurl it runs
// on can do:
//
//   {"libcurl": V, "ssl": S, "http2": B, "libz": Z}
//
//   http_probe.exe CA_FILE URL...
//
// With --pair, both URLs go over one client at once, HELD first, and it prints when FILE ended:
//
//   http_probe.exe CA_FILE --pair HELD_URL FILE_URL
//   {"pair": FILE_URL, "how": "complete", "status": S, "bytes": B, "seconds": T}
//
// (a server that never answers HELD shows whether FILE's end waits for the other stream).
//
// scripts/wine-e2e runs it under wine and tests/wine/e2e_test.py checks it and nginx's log.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "updater/net/https.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_probe CA_FILE URL...\n");
    return 2;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("{\"libcurl\": \"%s\", \"ssl\": \"%s\", \"http2\": %s, \"libz\": \"%s\"}\n", info->version,
              info->ssl_version ? info->ssl_version : "", (info->features & CURL_VERSION_HTTP2) ? "true" : "false",
              info->libz_version ? info->libz_version : "");
  if (argc == 5 && std::strcmp(argv[2], "--pair") == 0) {
    packsync::http_options options;
    options.ca_bundle = argv[1];
    options.stall_timeout_s = 30;
    packsync::http_client client(options);
    std::size_t bytes = 0;
    packsync::http_client::handlers held, file;
    file.on_chunk = [&](std::string_view chunk, std::uint64_t) {
      bytes += chunk.size();
      return true;
    };
    const auto began = std::chrono::steady_clock::now();
    client.start(1, argv[3], held);
    client.start(2, argv[4], file);
    const char* how = "not ended";
    long status = 0;
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(40) && std::strcmp(how, "not ended") == 0)
      for (const auto& e : client.wait())
        if (e.id == 2) {
          how = e.how == packsync::http_client::ending::complete ? "complete" : "failed";
          status = e.head.status;
        }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("{\"pair\": \"%s\", \"how\": \"%s\", \"status\": %ld, \"bytes\": %zu, \"seconds\": %.2f}\n", argv[4],
                how, status, bytes, took);
    std::fflush(stdout);
    client.cancel_all();
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    packsync::http_options options;
    options.ca_bundle = argv[1];
    packsync::http_client client(options);
    std::size_t bytes = 0;
    packsync::http_client::handlers h;
    h.on_head = [](const packsync::http_head&) { return true; };
    h.on_chunk = [&](std::string_view chunk, std::uint64_t) {
      bytes += chunk.size();
      return true;
    };
    try {
      const packsync::http_head head = client.get(argv[i], h);
      std::printf("{\"url\": \"%s\", \"status\": %ld, \"bytes\": %zu, \"room\": %zu}\n", argv[i], head.status, bytes,
                  client.room());
    } catch (const packsync::http_error& e) {
      std::string what;
      for (char c : std::string(e.what())) what += (c == '"' || c == '\\') ? ' ' : c;
      std::printf("{\"url\": \"%s\", \"error\": \"%s\"}\n", argv[i], what.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
