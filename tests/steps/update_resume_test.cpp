// The update pass against servers that answer a resume oddly, say "later" in their several ways,
// redirect to a host that is down, accept a request and never answer, or stall on every try. What
// the player would see: each file whole and of one version, or its failure line; and a pass that
// ends in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using lines = std::vector<std::string>;
using steady = std::chrono::steady_clock;
using test::reply;
using test::request_record;

std::string version_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 997) % 256);
  return out;
}

std::string http_date(std::time_t t) {
  char text[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

const std::string victim = "Zarnith/victim.wav";
const std::string v1 = version_bytes(200000, 1);
const std::string v2 = version_bytes(200000, 2);
const std::string v2_shorter = version_bytes(150000, 2);

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(vip_.path / "Zarnith");
    st_.folder = vip_.str();
    st_.settings.pack_list_url = server_.url("/soundpacklist.php");
    st_.settings.ca_bundle = server_.ca_file();
    // what a failed download keeps for the next run stays with the test
    st_.settings.partials_folder = (partials_.path / "kept").string();
    st_.settings.retry.first_wait = 50ms;
  }

  // The tries of each file, in order, as the server saw them.
  std::vector<request_record> tries_of(const std::string& file) const {
    std::vector<request_record> out;
    for (const auto& r : server_.requests())
      if (r.file == file) out.push_back(r);
    return out;
  }

  std::string content(const std::string& rel) const { return fs::read_all((vip_.path / rel).string()); }

  // No temporary file is left next to the files.
  void expect_nothing_left() const {
    for (const auto& e : stdfs::directory_iterator(vip_.path / "Zarnith"))
      EXPECT_FALSE(fs::replacement::is_temporary_name(e.path().filename().string())) << e.path();
  }

  test::https_server& server_ = test::https_server::get();
  packsync::testing::temp_folder vip_{"resume-vip"};
  packsync::testing::temp_folder partials_{"resume-kept"};
  run_state st_;
};

// What a resume of the file, broken half-way at its first try, gets for an answer; the tries
// after that one are answered by a server that honours ranges as it should, with the file at
// `then` (v1, or the new version the odd answer came from).
struct resume_case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> validators;  // of every whole answer
  bool chunked_first = false;    // the first answer has no content-length
  std::size_t first_breaks_at = 100000;
  // nullptr: the resume too is answered honestly
  std::function<reply(const request_record&)> resume;
  const std::string* then = &v1;
  std::vector<std::string> ranges;  // the Range header of each try, in order
  bool resume_every_time = false;   // `resume` answers every try after the first
};

std::vector<std::pair<std::string, std::string>> etag(const std::string& tag) { return {{"ETag", tag}}; }

reply odd_206(std::string range, std::string body, std::string tag = "\"v1\"") {
  // chunked, so the test server sends the body as given
  return {.status = 206, .body = std::move(body), .content_length = false,
          .headers = {{"Content-Range", std::move(range)}, {"ETag", std::move(tag)}}};
}

TEST_F(Pass, AResumeIsTakenOnlyWhenItFitsAndNeverMixesOrCutsAFile) {
  const std::time_t now = std::time(nullptr);
  const std::vector<resume_case> cases = {
      {"the rest, as asked", etag("\"v1\""), false, 100000, nullptr, &v1, {"", "bytes=100000-"}},
      {"a first answer without a length: the resume's total tells it", etag("\"v1\""), true, 100000, nullptr, &v1,
       {"", "bytes=100000-"}},
      {"a 206 that stops short: the rest is asked for again", etag("\"v1\""), false, 100000,
       [](const request_record&) { return odd_206("bytes 100000-149999/200000", v1.substr(100000, 50000)); }, &v1,
       {"", "bytes=100000-", "bytes=150000-"}},
      {"If-Range ignored: a 206 of the new version", etag("\"v1\""), false, 100000,
       [](const request_record&) { return odd_206("bytes 100000-199999/200000", v2.substr(100000), "\"v2\""); }, &v2,
       {"", "bytes=100000-", ""}},
      {"a 206 from another byte", etag("\"v1\""), false, 100000,
       [](const request_record&) { return odd_206("bytes 0-199999/200000", v1); }, &v1, {"", "bytes=100000-", ""}},
      {"a 206 of a file of another length", etag("\"v1\""), false, 100000,
       [](const request_record&) { return odd_206("bytes 100000-249999/250000", v1.substr(100000) + v1.substr(0, 50000)); },
       &v1, {"", "bytes=100000-", ""}},
      {"a 206 without a content-range", etag("\"v1\""), false, 100000,
       [](const request_record&) {
         return reply{.status = 206, .body = v1.substr(100000), .content_length = false, .headers = {{"ETag", "\"v1\""}}};
       },
       &v1, {"", "bytes=100000-", ""}},
      {"a 206 that brings more than its range", etag("\"v1\""), false, 100000,
       [](const request_record&) { return odd_206("bytes 100000-149999/200000", v1.substr(100000)); }, &v1,
       {"", "bytes=100000-", ""}},
      {"416 for a file whose every byte is in: its last piece went missing", etag("\"v1\""), true, 200000,
       [](const request_record&) { return reply{.status = 416, .headers = {{"Content-Range", "bytes */200000"}}}; },
       &v1, {"", "bytes=200000-"}},
      {"416 for a file that shrank, If-Range ignored: fetched whole", etag("\"v1\""), false, 100000,
       [](const request_record&) { return reply{.status = 416, .headers = {{"Content-Range", "bytes */150000"}}}; },
       &v2_shorter, {"", "bytes=100000-", ""}},
      {"503 to the resume keeps what is in", etag("\"v1\""), false, 100000,
       [](const request_record&) { return reply{.status = 503, .headers = {{"Retry-After", "0"}}}; }, &v1,
       {"", "bytes=100000-", "bytes=100000-"}},
      {"the rest in pieces of 25,000 bytes, each a 206 that stops short: no try is lost", etag("\"v1\""), false,
       100000,
       [](const request_record& r) {
         const std::size_t from = std::stoul(r.range.substr(6));
         return odd_206("bytes " + std::to_string(from) + "-" + std::to_string(from + 24999) + "/200000",
                        v1.substr(from, 25000));
       },
       &v1, {"", "bytes=100000-", "bytes=125000-", "bytes=150000-", "bytes=175000-"}, true},
      {"a weak etag allows no resume", etag("W/\"v1\""), false, 100000, nullptr, &v1, {"", ""}},
      {"a weak etag allows no resume, not even by the date beside it",
       {{"ETag", "W/\"v1\""}, {"Last-Modified", http_date(now - 3600)}, {"Date", http_date(now)}}, false, 100000,
       nullptr, &v1, {"", ""}},
      {"a date within a minute of the answer's allows no resume",
       {{"Last-Modified", http_date(now - 5)}, {"Date", http_date(now)}}, false, 100000, nullptr, &v1, {"", ""}},
      {"a date an hour before the answer's, and no etag, is the version asked for",
       {{"Last-Modified", http_date(now - 3600)}, {"Date", http_date(now)}}, false, 100000, nullptr, &v1,
       {"", "bytes=100000-"}},
  };
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    st_.log.clear();
    stdfs::remove(vip_.path / victim);
    auto count = std::make_shared<int>(0);
    const auto mutex = std::make_shared<std::mutex>();
    server_.route("/soundpacklist.php", [&c, count, mutex](const request_record& r) {
      int nth;
      {
        std::lock_guard g(*mutex);
        nth = ++*count;
      }
      if (nth == 1) {
        reply first{.body = v1, .content_length = !c.chunked_first, .headers = c.validators,
                    .drop_at = c.first_breaks_at};
        return first;
      }
      if ((nth == 2 || (nth > 2 && c.resume_every_time)) && c.resume) return c.resume(r);
      // an honest server: the test server gives the rest as 206 when If-Range names this version
      reply now_served{.body = *c.then, .headers = c.validators};
      if (c.then != &v1) now_served.headers = etag("\"v2\"");
      return now_served;
    });
    st_.files = {{victim, 1.7e9, "create"}};
    // A case needs at most two broken tries; a 206 that stops short must not cost one.
    st_.settings.retry.counted_tries = 3;
    update_pack(st_);
    EXPECT_EQ(st_.log, lines{"Success! Update " + victim});
    const std::string got = content(victim);
    EXPECT_EQ(got.size(), c.then->size());
    EXPECT_TRUE(got == *c.then) << "the file is not one whole version";
    std::vector<std::string> ranges;
    for (const auto& r : tries_of(victim)) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges);
    for (const auto& r : tries_of(victim)) {
      if (r.range.empty()) continue;
      EXPECT_FALSE(r.if_range.empty() || r.if_range.starts_with("W/")) << r.if_range;
    }
    expect_nothing_left();
  }
}

// Every status that says "later" is tried again and counted; Retry-After is read as seconds and
// as a date, taken against the answer's own Date, and never waited on beyond the bound.
TEST_F(Pass, BusyAnswersAreTriedAgainAfterTheirRetryAfterInBothForms) {
  st_.settings.retry.longest_retry_after = 2500ms;
  const std::time_t now = std::time(nullptr);
  struct busy_case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds at_least, below;
  };
  const std::vector<busy_case> cases = {
      {"502 from nginx while php-fpm restarts", 502, {}, 0ms, 1000ms},
      {"504", 504, {}, 0ms, 1000ms},
      {"408", 408, {}, 0ms, 1000ms},
      {"503 with Retry-After in seconds", 503, {{"Retry-After", "1"}}, 950ms, 2000ms},
      {"503 with Retry-After a date 2 s after its Date", 503,
       {{"Date", http_date(now)}, {"Retry-After", http_date(now + 2)}}, 1900ms, 3000ms},
      {"429 with Retry-After a date already past", 429,
       {{"Date", http_date(now)}, {"Retry-After", http_date(now - 60)}}, 0ms, 1000ms},
      {"503 with Retry-After a date a day on: the bound", 503,
       {{"Date", http_date(now)}, {"Retry-After", http_date(now + 86400)}}, 2400ms, 3500ms},
  };
  std::mutex lock;
  std::map<std::string, std::vector<steady::time_point>> seen;
  change_list files;
  std::map<std::string, const busy_case*> by_file;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "Zarnith/busy" + std::to_string(i) + ".wav";
    by_file[path] = &cases[i];
    files.push_back({path, 1.7e9, "create"});
  }
  server_.route("/soundpacklist.php", [&](const request_record& r) {
    const std::string file = r.file.value_or("");
    std::size_t nth;
    {
      std::lock_guard g(lock);
      seen[file].push_back(steady::now());
      nth = seen[file].size();
    }
    const busy_case& c = *by_file.at(file);
    if (nth == 1) return reply{.status = c.status, .headers = c.headers};
    return reply{.body = "sound of " + file};
  });
  st_.files = files;
  update_pack(st_);
  lines expected;
  for (const auto& f : files) expected.push_back("Success! Update " + f.path);
  EXPECT_EQ(st_.log, expected);
  for (const auto& [file, c] : by_file) {
    SCOPED_TRACE(c->name);
    ASSERT_EQ(seen[file].size(), 2u);
    const auto gap = seen[file][1] - seen[file][0];
    EXPECT_GE(gap, c->at_least);
    EXPECT_LT(gap, c->below);
    EXPECT_EQ(content(file), "sound of " + file);
  }
}

// A busy answer counts: a server that is busy for good fails the file after the counted tries.
TEST_F(Pass, ABusyServerForGoodFailsTheFileAfterItsCountedTries) {
  for (int status : {502, 503, 504, 408, 429}) {
    SCOPED_TRACE(status);
    server_.reset();
    st_.log.clear();
    server_.route("/soundpacklist.php", reply{.status = status});
    st_.files = {{victim, 1.7e9, "create"}};
    update_pack(st_);
    EXPECT_EQ(st_.log, lines{"Error! Couldn't update " + victim});
    EXPECT_EQ(tries_of(victim).size(), static_cast<std::size_t>(st_.settings.retry.counted_tries));
    EXPECT_FALSE(stdfs::exists(vip_.path / victim));
  }
}

// Tries that must end and be counted: a redirect to a port where nothing listens (the first hop
// answered), and a request the server took and never answered. Each file fails after its counted
// tries, in bounded time, and the others arrive.
TEST_F(Pass, TriesThatCanNeverSucceedAreCountedAndEnd) {
  const int dead = test::free_loopback_port();
  st_.settings.stall_timeout_s = 1;
  // Far beyond what the pass may take: only the counting can end these files.
  st_.settings.retry.silence_limit = 60s;
  struct never_case {
    const char* name;
    std::function<reply(const request_record&)> answer;
  };
  const std::vector<never_case> cases = {
      {"a redirect to a host that is down",
       [dead](const request_record& r) {
         return reply{.status = 302, .headers = {{"Location", "https://127.0.0.1:" + std::to_string(dead) + r.target}}};
       }},
      {"a chain of two redirects, the last to a host that is down",
       [this, dead](const request_record& r) {
         if (r.path == "/soundpacklist.php")
           return reply{.status = 302, .headers = {{"Location", server_.url("/hop" + r.target.substr(r.target.find('?')))}}};
         return reply{.status = 307, .headers = {{"Location", "https://127.0.0.1:" + std::to_string(dead) + "/x"}}};
       }},
      {"a request taken and never answered",
       [](const request_record&) {
         std::this_thread::sleep_for(1500ms);
         return reply{.status = 200, .body = "late"};
       }},
  };
  for (const never_case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    st_.log.clear();
    stdfs::remove_all(vip_.path / "Zarnith");
    stdfs::create_directories(vip_.path / "Zarnith");
    server_.route("/soundpacklist.php", [&](const request_record& r) {
      if (r.file == "Zarnith/good.wav") return reply{.body = "good"};
      return c.answer(r);
    });
    server_.route("/hop", c.answer);
    st_.files = {{victim, 1.7e9, "create"}, {"Zarnith/good.wav", 1.7e9, "create"}};
    const auto began = steady::now();
    update_pack(st_);
    const double took = std::chrono::duration<double>(steady::now() - began).count();
    std::printf("[ figures  ] %s: the pass took %.1f s\n", c.name, took);
    EXPECT_LT(took, 15.0);
    EXPECT_EQ(st_.log, (lines{"Error! Couldn't update " + victim, "Success! Update Zarnith/good.wav"}));
    std::size_t asked = 0;
    for (const auto& r : server_.requests())
      if (r.path == "/soundpacklist.php" && r.file == victim) ++asked;
    EXPECT_EQ(asked, static_cast<std::size_t>(st_.settings.retry.counted_tries));
    EXPECT_FALSE(stdfs::exists(vip_.path / victim));
  }
}

// The server stops sending after 1,000 bytes at the first try and at once on every try after it:
// the file fails once it has gained nothing for the policy's time, while the rest of the pass goes
// on and ends. (A try that adds to the file is no failure: see the next test.)
TEST_F(Pass, AFileThatStallsOnEveryTryFailsInBoundedTime) {
  st_.settings.stall_timeout_s = 1;
  st_.settings.retry.counted_tries = 100;
  st_.settings.retry.counted_for = 3s;
  server_.route("/soundpacklist.php", [](const request_record& r) {
    if (r.file == victim)
      return reply{.body = v1, .headers = etag("\"v1\""), .stall_at = r.range.empty() ? 1000u : 0u, .stall = 30s};
    return reply{.body = "sound of " + r.file.value_or("")};
  });
  st_.files = {{victim, 1.7e9, "create"}};
  for (int i = 0; i < 5; ++i) st_.files.push_back({"Zarnith/other" + std::to_string(i) + ".wav", 1.7e9, "create"});
  const auto began = steady::now();
  update_pack(st_);
  const double took = std::chrono::duration<double>(steady::now() - began).count();
  std::printf("[ figures  ] stalls on every try: the pass took %.1f s (1 s stall time-out, 3 s of counted tries)\n",
              took);
  // 3 s of counted tries, a try or two beyond (libcurl notices a 1 s stall within about 2 s)
  EXPECT_GT(took, 3.0);
  EXPECT_LT(took, 15.0);
  EXPECT_LT(tries_of(victim).size(), 10u);
  ASSERT_FALSE(st_.log.empty());
  EXPECT_EQ(st_.log.front(), "Error! Couldn't update " + victim);
  EXPECT_EQ(st_.log.size(), 6u);
  for (std::size_t i = 1; i < st_.log.size(); ++i) EXPECT_TRUE(st_.log[i].starts_with("Success! Update ")) << st_.log[i];
  EXPECT_FALSE(stdfs::exists(vip_.path / victim));
  expect_nothing_left();
}

// A link that breaks every 20,000 bytes, with ranges honoured: every try adds to the file, so none
// counts against the limit, and the file arrives whole at little more than its own bytes. A try
// that the server answers and then starves is ended when the file has gained nothing for the
// policy's time, long before its own stall time-out.
TEST_F(Pass, ATryThatAddsToTheFileIsNoFailureAndAStarvedTryEndsInTime) {
  st_.settings.retry.counted_tries = 2;
  server_.route("/soundpacklist.php", [](const request_record& r) {
    // the server's offsets are the file's: 20,000 bytes past where the answer starts
    const std::size_t from = r.range.empty() ? 0 : std::stoul(r.range.substr(6));
    return reply{.body = v1, .headers = etag("\"v1\""), .drop_at = from + 20000};
  });
  st_.files = {{victim, 1.7e9, "create"}};
  update_pack(st_);
  EXPECT_EQ(st_.log, lines{"Success! Update " + victim});
  EXPECT_EQ(content(victim), v1);
  const auto tries = tries_of(victim);
  EXPECT_EQ(tries.size(), 10u);
  for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(tries[i].range, "bytes=" + std::to_string(i * 20000) + "-");
  expect_nothing_left();

  st_.log.clear();
  stdfs::remove(vip_.path / victim);
  st_.settings.stall_timeout_s = 30;
  st_.settings.retry.counted_for = 2s;
  server_.route("/soundpacklist.php", [](const request_record& r) {
    return reply{.body = v1, .headers = etag("\"v1\""), .stall_at = r.range.empty() ? 1000u : 0u, .stall = 30s};
  });
  const auto began = steady::now();
  update_pack(st_);
  const double took = std::chrono::duration<double>(steady::now() - began).count();
  EXPECT_EQ(st_.log, lines{"Error! Couldn't update " + victim});
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 6.0);
  EXPECT_FALSE(stdfs::exists(vip_.path / victim));
  expect_nothing_left();
}

// A download that fails part-way, of a version a strong validator names, keeps its bytes outside
// the pack folders, and the next run asks for the rest of that version only; a new version by then
// comes whole; a weak validator keeps nothing.
TEST_F(Pass, APartialFileWithAStrongValidatorIsResumedByTheNextRun) {
  st_.settings.stall_timeout_s = 1;
  st_.settings.retry.counted_for = 1s;
  const stdfs::path kept = st_.settings.partials_folder;
  const auto kept_files = [&] {
    std::size_t n = 0;
    if (stdfs::exists(kept))
      for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(kept)) ++n;
    return n;
  };
  const auto breaks_then_starves = [](std::string tag) {
    return [tag](const request_record& r) {
      return reply{.body = v1, .headers = etag(tag), .stall_at = r.range.empty() ? 120000u : 0u, .stall = 30s};
    };
  };
  const struct {
    const char* name;
    std::string tag;          // of the failed run's answers
    std::size_t kept;         // files kept for the next run
    const std::string* then;  // what the server has at the next run
    std::string then_tag;
    std::string first_range;  // of the next run's first request
  } cases[] = {
      {"the same version", "\"v1\"", 2, &v1, "\"v1\"", "bytes=120000-"},
      {"a new version by then", "\"v1\"", 2, &v2, "\"v2\"", "bytes=120000-"},
      {"a weak validator", "W/\"v1\"", 0, &v1, "\"v1\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(kept);
    stdfs::remove(vip_.path / victim);
    server_.reset();
    server_.route("/soundpacklist.php", breaks_then_starves(c.tag));
    st_.log.clear();
    st_.files = {{victim, 1.7e9, "create"}};
    update_pack(st_);
    EXPECT_EQ(st_.log, lines{"Error! Couldn't update " + victim});
    expect_nothing_left();
    EXPECT_EQ(kept_files(), c.kept);

    server_.reset();
    server_.route("/soundpacklist.php", [&c](const request_record&) { return reply{.body = *c.then, .headers = etag(c.then_tag)}; });
    st_.log.clear();
    update_pack(st_);
    EXPECT_EQ(st_.log, lines{"Success! Update " + victim});
    EXPECT_EQ(content(victim), *c.then);
    const auto tries = tries_of(victim);
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(tries[0].range, c.first_range);
    EXPECT_EQ(kept_files(), 0u);
    expect_nothing_left();
  }
}

}  // namespace
