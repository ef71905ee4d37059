// The pack list download against the real test server on 127.0.0.1.
#include "updater/steps/packlist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "tests/support/https_server.h"
#include "updater/net/https.h"
#include "updater/steps/pack_path.h"
#include "updater/steps/packlist_reader.h"
#include "updater/fs/utf8.h"

namespace {

using packsync::change_list;
using packsync::entry;
using packsync::progress;
using packsync::run_state;
using packsync::test::https_server;
using packsync::test::reply;

const char* const failure = "I was unable to download the current pack information. Please try again later.";
const char* const list_path = "/soundpacklist.php";

// Declared after a future of a step, it lets a stalled response go on before the future waits for
// the step, so a failed check never leaves the test waiting out the stall.
struct end_stalls_on_exit {
  ~end_stalls_on_exit() { https_server::get().end_stalls(); }
};

// A pack list of exactly `size` bytes: one file entry whose path is padded to fit.
std::string list_of_size(std::size_t size) {
  const std::string head = R"([["sounds/)";
  const std::string tail = R"(.wav",1700000000]])";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class packlist : public ::testing::Test {
 protected:
  packlist() {
    st.settings.pack_list_url = server.url(list_path);
    st.settings.ca_bundle = server.ca_file();
  }

  // Runs the step on its own thread, as the stage driver does, noting each value of prg it sees.
  std::future<std::vector<int>> start() {
    return std::async(std::launch::async, [this] {
      auto step = std::async(std::launch::async, [this] { packsync::get_files(st); });
      std::vector<int> seen{st.prg.read().value};
      const auto note = [&] {
        const auto r = st.prg.read();
        if (!r.failed && r.value != seen.back()) seen.push_back(r.value);
      };
      while (step.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) note();
      step.get();
      note();
      return seen;
    });
  }

  bool wait_for_value(int value) {
    for (int i = 0; i < 1000; ++i) {
      if (st.prg.read().value == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // A fresh step against a server that answers `r` ends with the failure and no changes.
  void expect_fails_on(reply r) {
    server.route(list_path, std::move(r));
    run_state fresh;
    fresh.settings = st.settings;
    packsync::get_files(fresh);
    const auto result = fresh.prg.read();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.text, failure);
    EXPECT_TRUE(fresh.files.empty());
  }

  void expect_failed() {
    const auto r = st.prg.read();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, failure);
    EXPECT_TRUE(st.files.empty());
  }

  https_server& server = https_server::get();
  run_state st;
};

TEST(percent, whole_part_of_the_double_quotient) {
  struct row {
    double done, total;
    int expected;
  };
  for (const row& r : {row{8192, 10000, 81}, row{10000, 10000, 100}, row{29, 100, 28}, row{57, 100, 56},
                       row{12000, 10000, 120}}) {
    EXPECT_EQ(packsync::percent(r.done, r.total), r.expected) << r.done << " of " << r.total;
  }
}

TEST_F(packlist, gauge_follows_the_bytes_and_ends_done) {
  // The server holds back the last 1808 bytes, so the value after the first 8192 is seen for sure.
  server.route(list_path, reply{.body = list_of_size(10000), .stall_at = 8192, .stall = std::chrono::seconds(60)});
  auto seen = start();
  const end_stalls_on_exit guard;
  // Seen while the server holds the rest back: 8192 of 10000 bytes.
  ASSERT_TRUE(wait_for_value(81));
  server.end_stalls();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::vector<int> values = seen.get();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), progress::done);
  for (int v : values) EXPECT_TRUE(v == progress::done || v <= 100) << v;
  EXPECT_EQ(st.files, (change_list{{"sounds/" + std::string(10000 - 28, 'a') + ".wav", 1700000000.0, "create"}}));
}

TEST_F(packlist, entries_keep_the_list_order_and_get_their_kind) {
  server.route(list_path, reply{.body = R"([["sounds","directory"],["sounds/Zarnith","directory"],)"
                                        R"(["sounds/Zarnith/a.wav",1700000000.25],["Zarnith/x.mud",12],)"
                                        R"(["sounds/Odd","Directory"],["sounds/Zarnith/caf\u00e9.wav",3]])",
                                .gzip = true});
  packsync::get_files(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_EQ(st.files, (change_list{{"sounds", "directory", "directory"},
                                   {"sounds/Zarnith", "directory", "directory"},
                                   {"sounds/Zarnith/a.wav", 1700000000.25, "create"},
                                   {"Zarnith/x.mud", 12.0, "create"},
                                   {"sounds/Odd", "Directory", "create"},
                                   {"sounds/Zarnith/caf\xC3\xA9.wav", 3.0, "create"}}));
  // one plain GET of the list (beside the pack manifest's, which this server has not), and the
  // client is left for the update pass
  auto requests = server.requests();
  std::erase_if(requests, [](const auto& r) { return r.path == "/soundpacklist.manifest"; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, list_path);
  EXPECT_NE(st.client, nullptr);
}

// Every spelling of one file is read as one path; a path that has no spelling inside the VIPMud
// folder is kept as written and refused, with the name the player is shown on one line.
TEST(packlist_reader, every_spelling_of_a_path_is_read_as_one) {
  const struct {
    std::string written;  // the path as the list holds it
    std::string path;     // as read
    bool refused;
    std::string shown;    // in the log and the review list
  } cases[] = {
      {"Zarnith/door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith\\door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"sounds\\Zarnith/ships\\horn.wav", "sounds/Zarnith/ships/horn.wav", false, "sounds/Zarnith/ships/horn.wav"},
      {"./Zarnith/door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith//door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith/./door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith/door.wav/", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith\\.\\\\door.wav", "Zarnith/door.wav", false, "Zarnith/door.wav"},
      {"Zarnith/.door.wav", "Zarnith/.door.wav", false, "Zarnith/.door.wav"},
      {"Zarnith/...", "Zarnith/...", false, "Zarnith/..."},
      {"Zarnith/caf\xC3\xA9 \xE2\x99\xAA.wav", "Zarnith/caf\xC3\xA9 \xE2\x99\xAA.wav", false,
       "Zarnith/caf\xC3\xA9 \xE2\x99\xAA.wav"},
      {"", "", true, ""},
      {".", ".", true, "."},
      {"./", "./", true, "./"},
      {"/Zarnith/door.wav", "/Zarnith/door.wav", true, "/Zarnith/door.wav"},
      {"\\Zarnith\\door.wav", "\\Zarnith\\door.wav", true, "\\Zarnith\\door.wav"},
      {"C:/Zarnith/door.wav", "C:/Zarnith/door.wav", true, "C:/Zarnith/door.wav"},
      {"Zarnith/../door.wav", "Zarnith/../door.wav", true, "Zarnith/../door.wav"},
      {"Zarnith/door.wav\\..", "Zarnith/door.wav\\..", true, "Zarnith/door.wav\\.."},
      {"Zarnith/door\r\nSuccess! Delete readme.txt.wav", "Zarnith/door\r\nSuccess! Delete readme.txt.wav", true,
       "Zarnith/door<0x0D><0x0A>Success! Delete readme.txt.wav"},
      {std::string("Zarnith/a\tb\0.wav", 16), std::string("Zarnith/a\tb\0.wav", 16), true, "Zarnith/a<0x09>b<0x00>.wav"},
      {"Zarnith/a\x7F\xC2\x85.wav", "Zarnith/a\x7F\xC2\x85.wav", true, "Zarnith/a<0x7F><0x85>.wav"},
      {"Zarnith/a\xE2\x80\xA8" "b.wav", "Zarnith/a\xE2\x80\xA8" "b.wav", true, "Zarnith/a<0x2028>b.wav"},
  };
  for (const auto& c : cases) {
    const std::string body = nlohmann::json::array({nlohmann::json::array({c.written, 1700000000})}).dump();
    const auto read = packsync::parse_pack_list(body);
    ASSERT_TRUE(read) << body;
    ASSERT_EQ(read->size(), 1u) << body;
    EXPECT_EQ((*read)[0].path, c.path) << body;
    EXPECT_EQ((*read)[0].refused, c.refused) << body;
    EXPECT_EQ(packsync::shown_name((*read)[0].path), c.shown) << body;
  }
  // A folder's entry the same way.
  EXPECT_EQ(packsync::parse_pack_list(R"([["sounds\\Zarnith\\","directory"]])"),
            (change_list{{"sounds/Zarnith", "directory", "directory"}}));
}

TEST_F(packlist, without_content_length_the_gauge_waits_for_the_end) {
  server.route(list_path, reply{.body = list_of_size(30000), .content_length = false});
  auto seen = start();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.get(), (std::vector<int>{0, progress::done}));
  EXPECT_EQ(st.files.size(), 1u);
}

TEST_F(packlist, an_empty_array_is_an_empty_pack) {
  server.route(list_path, reply{.body = " [ ] "});
  packsync::get_files(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  EXPECT_TRUE(st.files.empty());
}

TEST_F(packlist, an_error_status_fails_before_the_body_counts) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    expect_fails_on(reply{.status = status, .body = R"([["sounds","directory"]])"});
  }
}

TEST_F(packlist, a_body_that_is_no_pack_list_fails) {
  const std::vector<std::string> bodies = {
      "",
      "not json",
      R"([["sounds","directory"]] [])",
      R"({"sounds":"directory"})",
      R"("sounds")",
      R"([["sounds","directory"],"x"])",
      R"([["sounds"]])",
      R"([["sounds","directory","directory"]])",
      R"([[1,"directory"]])",
      R"([["a.wav",true]])",
      R"([["a.wav",null]])",
      R"([["a.wav",{}]])",
      R"([["a.wav",[1]]])",
      "[[\"a\xFF.wav\",1]]",          // not UTF-8 at all
      "[[\"a\xC0\xAF.wav\",1]]",      // overlong "/"
      "[[\"a\xED\xA0\x80.wav\",1]]",  // a UTF-16 surrogate
      "[[\"a\xE2\x82.wav\",1]]",      // cut-off sequence
      "\xEF\xBB\xBF[]",               // byte-order mark
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    expect_fails_on(reply{.body = body});
    EXPECT_FALSE(packsync::parse_pack_list(body));
  }
}

TEST_F(packlist, a_server_with_a_certificate_from_another_ca_fails) {
  server.route(list_path, reply{.body = "[]"});
  st.settings.ca_bundle = server.other_ca_file();
  packsync::get_files(st);
  expect_failed();
}

TEST_F(packlist, close_during_a_stalled_download_ends_the_step_quietly) {
  server.route(list_path, reply{.body = list_of_size(10000), .stall_at = 4000, .stall = std::chrono::seconds(60)});
  st.files = {{"kept", "directory", "directory"}};
  auto seen = start();
  const end_stalls_on_exit guard;
  ASSERT_TRUE(wait_for_value(40));
  st.stop = 1;
  // The server would hold the rest back for a minute; the step must not wait for it.
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  seen.get();
  const auto r = st.prg.read();
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.value, 40);
  EXPECT_EQ(st.files, (change_list{{"kept", "directory", "directory"}}));
}


// The reference the reader is held against: the whole body checked as strict UTF-8 (no byte-order
// mark) by the codec, which tests/utf8_test.cpp holds to the encoder on its own, and for NUL bytes, then parsed by nlohmann/json's parser, whose events build the same
// entries. nlohmann takes a NUL byte for the end of its input, and would accept "[]" followed by
// one and anything at all; JSON allows NUL nowhere (not even in a string, unescaped), so a body
// that holds one is no pack list, whatever follows the array.
std::optional<change_list> reference_parse(std::string_view body) {
  using json = nlohmann::json;
  struct events : json::json_sax_t {
    change_list out;
    int depth = 0, count = 0;
    bool complete = false;
    std::string path;
    // The reader gives each path its one spelling (tested on its own above).
    void push(std::string p, packsync::stamp st, const char* kind) {
      const auto canonical = packsync::canonical_path(p);
      out.push_back({canonical.value_or(p), std::move(st), kind, !canonical});
    }
    bool number(double v) {
      if (depth != 2 || count != 1) return false;
      push(std::move(path), v, "create");
      ++count;
      return true;
    }
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(json::number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(json::number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) override { return number(v); }
    bool string(json::string_t& v) override {
      if (depth != 2 || count > 1) return false;
      if (count++ == 0) {
        path = v;
      } else {
        push(std::move(path), v, v == "directory" ? "directory" : "create");
      }
      return true;
    }
    bool binary(json::binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(json::string_t&) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override {
      if (depth >= 2) return false;
      ++depth;
      count = 0;
      return true;
    }
    bool end_array() override {
      if (depth == 2 && count != 2) return false;
      if (--depth == 0) complete = true;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } e;
  if (!packsync::utf8::valid(body) || body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  if (!json::sax_parse(body, &e) || !e.complete) return std::nullopt;
  return e.out;
}

// The reader given the body in pieces of `size` bytes (the last one shorter).
std::optional<change_list> read_in_pieces(std::string_view body, std::size_t size) {
  change_list out;
  packsync::packlist_reader reader(out);
  bool ok = true;
  for (std::size_t at = 0; ok && at < body.size(); at += size) ok = reader.feed(body.substr(at, size));
  if (!ok || !reader.finish()) return std::nullopt;
  return out;
}

void expect_agrees(const std::string& body) {
  SCOPED_TRACE(::testing::PrintToString(body));
  const auto expected = reference_parse(body);
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, body.size() + 1})
    EXPECT_EQ(read_in_pieces(body, size), expected) << "pieces of " << size;
  // every cut into two pieces
  for (std::size_t cut = 1; cut < body.size() && body.size() < 200; ++cut) {
    change_list out;
    packsync::packlist_reader reader(out);
    const bool ok = reader.feed(body.substr(0, cut)) && reader.feed(body.substr(cut)) && reader.finish();
    EXPECT_EQ(ok ? std::optional<change_list>(out) : std::nullopt, expected) << "cut at " << cut;
  }
}

TEST(packlist_reader, agrees_with_a_conforming_json_parser_however_the_body_is_cut) {
  const std::vector<std::string> bodies = {
      "", " ", "[]", " \t\r\n[ \n]\n ", "[", "]", "[[]]", "[,]", "[[\"a\",1],]", "[,[\"a\",1]]", "[][]", "[]x",
      "[] \f", "\f[]", "[[\"a\",1]", "[[\"a\",1],", "[[\"a\" 1]]", "[[\"a\",,1]]", "[[\"a\",1 ]  ,  [ \"b\" , \"directory\" ] ]",
      "[[\"sounds\",\"directory\"],[\"sounds/a.wav\",1700000000.25],[\"x\",\"Directory\"]]",
      "[[\"a\",[1]]]", "[[\"a\",{}]]", "[{}]", "{}", "\"a\"", "1", "[[\"a\",true]]", "[[\"a\",null]]", "[[1,2]]",
      "[[\"a\",1,2]]", "[[\"a\"]]", "[[\"a\",1]] /* */", "[[\"a\",1]]//",
      // a NUL byte, after the array or in it, which must end nothing early
      std::string("[]\0", 3), std::string("[]\0x", 4), std::string("[[\"a\",1]] \0 ", 12), std::string("[\0]", 3),
      // strings
      R"([["a\"b\\c\/d\b\f\n\r\t",1]])", R"([["caf\u00e9 \u00E9",1]])", R"([["\ud83c\udfb5",1]])", R"([["\ud83c",1]])",
      R"([["\udfb5",1]])", R"([["\ud83cx",1]])", R"([["\ud83c\u0041",1]])", R"([["\ud83c\n",1]])", R"([["\u12",1]])",
      R"([["\u12g4",1]])", R"([["\x",1]])", R"([["\u0000",1]])", "[[\"a\tb\",1]]", "[[\"a\x7f\",1]]", "[[\"a\x01\",1]]",
      "[[\"\xC3\xA9\xE2\x99\xAA\xF0\x9F\x8E\xB5\",1]]", "[[\"a\xFF\",1]]", "[[\"a\xC0\xAF\",1]]", "[[\"a\xC1\xBF\",1]]",
      "[[\"a\xED\xA0\x80\",1]]", "[[\"a\xED\x9F\xBF\",1]]", "[[\"a\xE0\x9F\xBF\",1]]", "[[\"a\xF0\x8F\xBF\xBF\",1]]",
      "[[\"a\xF4\x90\x80\x80\",1]]", "[[\"a\xF4\x8F\xBF\xBF\",1]]", "[[\"a\xE2\x82\",1]]", "[[\"a\xE2\x82",
      "[[\"a\x80\",1]]", "\xC3\xA9[]", "\xEF\xBB\xBF[]", "[[\"a\",\"b\xC3\xA9\"]]", "[[\"unterminated,1]]",
      // numbers
      "[[\"a\",0]]", "[[\"a\",-0]]", "[[\"a\",-0.0]]", "[[\"a\",1.5]]", "[[\"a\",1e3]]", "[[\"a\",1E+3]]", "[[\"a\",1e-3]]",
      "[[\"a\",01]]", "[[\"a\",1.]]", "[[\"a\",.5]]", "[[\"a\",+1]]", "[[\"a\",-]]", "[[\"a\",-a]]", "[[\"a\",1e]]",
      "[[\"a\",1e+]]", "[[\"a\",1.5e400]]", "[[\"a\",-1e400]]", "[[\"a\",1e-400]]", "[[\"a\",4.9e-324]]",
      "[[\"a\",123456789012345678901234567890]]", "[[\"a\",-9223372036854775809]]", "[[\"a\",18446744073709551615]]",
      "[[\"a\",18446744073709551616]]", "[[\"a\",9007199254740993]]", "[[\"a\",0.1]]", "[[\"a\",1.7000000002e9]]",
      "[[\"a\",1x]]", "[[\"a\",1-]]", "[[\"a\",0x10]]", "[[\"a\",NaN]]", "[[\"a\",Infinity]]", "[[\"a\",1.2.3]]",
  };
  for (const std::string& body : bodies) expect_agrees(body);
}

TEST(packlist_reader, agrees_with_a_conforming_json_parser_on_damaged_lists) {
  const std::string good =
      R"([["sounds","directory"], ["sounds/Zarnith/caf\u00e9 \ud83c\udfb5.wav",1700000000.25],)"
      "\n [\"sounds/Zarnith/\xE2\x99\xAA.wav\", -12e-3], [\"x\\\\y\",\"Directory\"],[\"n\",0]]";
  ASSERT_TRUE(reference_parse(good));
  expect_agrees(good);
  // Bytes that matter to JSON and to UTF-8, put in, taken out and swapped in anywhere.
  const std::string alphabet = std::string("[]{},:\"\\/ \t\n0123456789.eE+-uDdcf\x7f\x80\xBF\xC3\xED\xF4\xFF") + '\0';
  std::mt19937 random(20240613);
  for (int i = 0; i < 3000; ++i) {
    std::string body = good;
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
      const std::size_t at = random() % (body.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: body.insert(body.begin() + static_cast<long>(at), c); break;
        case 1: if (at < body.size()) body.erase(at, 1); break;
        default: if (at < body.size()) body[at] = c;
      }
    }
    const auto expected = reference_parse(body);
    const std::size_t size = 1 + random() % 16;
    ASSERT_EQ(read_in_pieces(body, size), expected) << ::testing::PrintToString(body) << " in pieces of " << size;
  }
}

}  // namespace
