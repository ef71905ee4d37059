// The HTTPS client against the real test server on 127.0.0.1.
#include "updater/net/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/https_server.h"

namespace {

using packsync::http_client;
using packsync::http_error;
using packsync::http_head;
using packsync::test::https_server;
using packsync::test::reply;

// What one transfer showed its handlers, next to the head that get returned. It is filled in as
// the transfer runs, so a check can tell the order and size of deliveries as well as the final
// bytes.
struct fetched {
  http_head head;
  std::string body;
  std::vector<std::size_t> pieces;
  std::uint64_t last_received = 0;
  int heads = 0;
  bool head_before_body = true;
};

// Runs one blocking GET whose handlers record into f and return true, which lets the transfer go
// on. The handlers hold f by reference, so they are of use only during this call. If get throws,
// whatever was recorded so far is lost with f.
fetched fetch(http_client& client, const std::string& url, const std::atomic<int>* stop = nullptr) {
  fetched f;
  http_client::handlers h;
  h.on_head = [&](const http_head&) {
    ++f.heads;
    return true;
  };
  h.on_chunk = [&](std::string_view piece, std::uint64_t received) {
    // The count must be exactly one at each piece, so a second head ahead of the body trips this
    // as well as a missing one.
    if (f.heads != 1) f.head_before_body = false;
    f.body.append(piece);
    f.pieces.push_back(piece.size());
    f.last_received = received;
    return true;
  };
  f.head = client.get(url, h, stop);
  return f;
}

// Bytes that do not compress to nothing, so sizes on the wire mean something.
std::string sample(std::size_t n) {
  std::string s;
  // The text starts "0,7919,5831,", since 2 * 7919 = 15838 and 15838 - 10007 = 5831. The loop may
  // overshoot n by part of a number, which the resize cuts off; n = 0 gives an empty string.
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i * 7919 % 10007) + ",";
  s.resize(n);
  return s;
}

// Declared after a future of a transfer, it lets a stalled response go on before the future waits
// for the transfer, so a failed check never leaves the test waiting out the stall.
struct end_stalls_on_exit {
  ~end_stalls_on_exit() { https_server::get().end_stalls(); }
};

// Polls on the calling thread for about five seconds (500 rounds of 10 ms) and returns false when
// the condition never held. What the condition reads from another thread must be atomic or locked.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The server is one shared instance, while each test gets a client of its own. The order of the
// members matters: the client's initializer asks the server for its CA file, so server has to be
// declared first.
class https : public ::testing::Test {
 protected:
  https_server& server = https_server::get();
  http_client client{{.ca_bundle = server.ca_file()}};
};

TEST_F(https, delivers_status_head_and_body) {
  struct row {
    int status;
    bool content_length;
    std::size_t size;
  };
  // The rows cross success and error statuses with known and unknown lengths. An error status is a
  // normal result with a body here, not an exception.
  for (const row& r : {row{200, true, 100000}, row{200, false, 100000}, row{404, true, 9}, row{500, false, 3},
                       row{200, true, 0}, row{204, false, 0}}) {
    SCOPED_TRACE(testing::Message() << r.status << " length " << r.content_length << " size " << r.size);
    const std::string body = sample(r.size);
    server.route("/x", reply{.status = r.status, .body = body, .content_length = r.content_length});
    const fetched f = fetch(client, server.url("/x"));
    EXPECT_EQ(f.head.status, r.status);
    EXPECT_EQ(f.body, body);
    EXPECT_EQ(f.heads, 1);  // also for an empty body
    EXPECT_TRUE(f.head_before_body);
    if (r.content_length) {
      EXPECT_EQ(f.head.content_length, r.size);
    } else {
      // An unannounced length has to stay an empty optional, so that it can be told from an
      // announced length of 0.
      EXPECT_FALSE(f.head.content_length);
    }
    // A piece is at most 8192 bytes, so the 100000-byte body needs at least 13 of them.
    for (std::size_t n : f.pieces) EXPECT_LE(n, 8192u);
    if (r.size) {
      EXPECT_EQ(f.last_received, r.size);
    }
  }
}

// Two counts are kept apart: the pieces carry decompressed bytes, while the running total counts
// compressed ones. That lets the total end exactly at content-length, as a progress gauge needs.
TEST_F(https, gzip_body_arrives_decompressed_counted_on_the_wire) {
  const std::string body = sample(200000);
  server.route("/z", reply{.body = body, .gzip = true});
  const fetched f = fetch(client, server.url("/z"));
  EXPECT_EQ(f.body, body);
  ASSERT_TRUE(f.head.content_length);
  EXPECT_LT(*f.head.content_length, body.size());
  EXPECT_EQ(f.last_received, *f.head.content_length);
  for (std::size_t n : f.pieces) EXPECT_LE(n, 8192u);
}

TEST_F(https, a_content_length_that_is_not_an_integer_fails) {
  // The empty value counts as malformed too, not as a missing header.
  for (const char* value : {"12abc", "-5", "1.5", ""}) {
    SCOPED_TRACE(value);
    server.route("/bad", reply{.body = "hello", .content_length = false, .headers = {{"Content-Length", value}}});
    EXPECT_THROW(fetch(client, server.url("/bad")), http_error);
  }
}

TEST_F(https, refuses_a_certificate_from_another_ca) {
  server.route("/x", reply{.body = "secret"});
  http_client stranger({.ca_bundle = server.other_ca_file()});
  try {
    fetch(stranger, server.url("/x"));
    FAIL() << "the certificate was accepted";
  } catch (const http_error& e) {
    EXPECT_FALSE(e.cancelled());
  }
  // The handshake fails before a request goes out, so the server has nothing on record.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(https, speaks_only_https_also_on_redirects) {
  server.route("/there", reply{.body = "arrived"});
  server.route("/to-https", reply{.status = 302, .headers = {{"Location", server.url("/there")}}});
  server.route("/to-http", reply{.status = 302, .headers = {{"Location", "http://127.0.0.1:" +
                                                                          std::to_string(server.port()) + "/there"}}});
  EXPECT_EQ(fetch(client, server.url("/to-https")).body, "arrived");

  EXPECT_THROW(fetch(client, "http://127.0.0.1:" + std::to_string(server.port()) + "/there"), http_error);
  EXPECT_THROW(fetch(client, server.url("/to-http")), http_error);
  const auto requests = server.requests();
  // The three are /to-https, the /there it leads to, and /to-http, whose redirect is refused after
  // its own answer has arrived.
  ASSERT_EQ(requests.size(), 3u);  // the http URLs were never requested
  EXPECT_EQ(requests[2].path, "/to-http");
}

TEST_F(https, stop_ends_a_stalled_transfer_as_cancelled) {
  // The stalls cover both waits: 0 holds the body back from its first byte, 20000 stops it midway.
  for (std::size_t stall_at : {std::size_t{0}, std::size_t{20000}}) {
    SCOPED_TRACE(stall_at);
    server.route("/slow", reply{.body = sample(50000), .stall_at = stall_at, .stall = std::chrono::seconds(60)});
    std::atomic<int> stop{0};
    // Written by the handler on the transfer's thread and read by the test's thread, hence atomic.
    std::atomic<std::uint64_t> received{0};
    auto done = std::async(std::launch::async, [&] {
      http_client::handlers h;
      h.on_chunk = [&](std::string_view, std::uint64_t n) {
        received = n;
        return true;
      };
      try {
        client.get(server.url("/slow"), h, &stop);
      } catch (const http_error& e) {
        return e.cancelled();
      }
      return false;
    });
    const end_stalls_on_exit guard;
    // With a stall at 0 the byte condition holds from the start, so the recorded request is what
    // shows that the transfer is under way. At 20000 the byte count decides.
    ASSERT_TRUE(wait_until([&] { return !server.requests().empty() && received >= stall_at; }));
    stop = 1;
    // Without the stop the server would hold the response for a minute.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_LT(received, 50000u);
  }
}

// Mixes a known length, an error status and a body without length, because each kind of response
// has to be read to its end before its connection can serve the next request.
TEST_F(https, reuses_one_connection_for_many_requests) {
  server.route("/a", reply{.body = sample(30000)});
  server.route("/missing", reply{.status = 404, .body = "no"});
  server.route("/chunked", reply{.body = sample(5000), .content_length = false});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(fetch(client, server.url("/a")).body.size(), 30000u);
    EXPECT_EQ(fetch(client, server.url("/missing")).head.status, 404);
    EXPECT_EQ(fetch(client, server.url("/chunked")).body.size(), 5000u);
  }
  EXPECT_EQ(server.requests().size(), 30u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(https, a_connection_dropped_mid_body_fails) {
  // With a length, 10000 of 40000 bytes is plainly short. Without one there is no total to compare
  // with, and the cut must still not pass for the end of the body.
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length);
    server.route("/drop", reply{.body = sample(40000), .content_length = content_length, .drop_at = 10000});
    try {
      fetch(client, server.url("/drop"));
      FAIL() << "a cut-off body was taken as complete";
    } catch (const http_error& e) {
      EXPECT_FALSE(e.cancelled());
    }
  }
  // and the client goes on working
  server.route("/ok", reply{.body = "fine"});
  EXPECT_EQ(fetch(client, server.url("/ok")).body, "fine");
}

TEST_F(https, handler_exceptions_and_abandoning_reach_the_caller) {
  server.route("/x", reply{.body = sample(50000)});
  http_client::handlers throwing;
  throwing.on_chunk = [](std::string_view, std::uint64_t) -> bool { throw std::logic_error("from the handler"); };
  // The handler's exception comes out of get with its own type, not turned into an http_error.
  EXPECT_THROW(client.get(server.url("/x"), throwing), std::logic_error);

  int pieces = 0;
  http_client::handlers abandoning;
  // Returns false for the 200 it gets, which abandons the transfer. Unlike a stop, this is no
  // error: get returns the head normally, and no piece is delivered.
  abandoning.on_head = [](const http_head& head) { return head.status != 200; };
  abandoning.on_chunk = [&](std::string_view, std::uint64_t) { return ++pieces > 0; };
  EXPECT_EQ(client.get(server.url("/x"), abandoning).status, 200);
  EXPECT_EQ(pieces, 0);

  // The same client must still fetch a whole body after two transfers that ended early.
  EXPECT_EQ(fetch(client, server.url("/x")).body.size(), 50000u);
}

}  // namespace
