#pragma once
// One transfer of the HTTPS client as its libcurl callbacks see it, and those callbacks; only the
// client's own files include this.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "updater/net/https.h"
#include "updater/net/https_head.h"

namespace packsync::https_detail {

// libcurl hands over body pieces of up to CURLOPT_BUFFERSIZE, but decompressed pieces can be
// larger, so every piece is cut to this size before it reaches the caller.
constexpr std::size_t piece_size = 8192;
// The most of a body that nobody wants (an error page, a busy answer) that is read to its end
// rather than cut off: over HTTP/1.1 a cut-off closes the connection, and the next transfer pays a
// new TLS handshake, a connection more than the host's four.
constexpr std::uint64_t drain_most = 64 * 1024;

// One transfer's state, reached from libcurl's callbacks.
struct transfer {
  const http_client::handlers* h = nullptr;
  const std::atomic<int>* stop = nullptr;
  CURL* easy = nullptr;
  head_fields fields;
  // Some server sent a byte: of any hop, a redirect's too.
  bool any_byte = false;
  // A final response's head has come.
  bool answered = false;
  // When a byte last came from any server, shared by every transfer of the client.
  std::chrono::steady_clock::time_point* heard = nullptr;
  std::uint64_t delivered = 0;
  bool head_sent = false;
  bool abandoned = false;
  // Abandoned at its head, and its small body read and dropped: how many bytes so far.
  std::optional<std::uint64_t> drained;
  bool cancelled = false;
  http_head head;
  std::exception_ptr error;

  bool stopping() const { return stop && stop->load() != 0; }

  // Builds the head and hands it to on_head; false when the caller abandons the transfer.
  bool send_head();
};

// libcurl's header, body and progress callbacks; their data pointer is the transfer.
size_t on_header(char* data, size_t size, size_t count, void* self);
size_t on_body(char* data, size_t size, size_t count, void* self);
int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

}  // namespace packsync::https_detail
