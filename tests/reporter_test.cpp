// The error reporter: what the in-memory log holds, and what the endpoint receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reporter/pylog.h"
#include "traced/traced.h"
#include "tests/support/form.h"
#include "tests/support/https_server.h"

namespace {

using packsync::pylog;
using packsync::test::https_server;

// Cuts the text at each '\n' and drops the '\n' itself. A final '\n' adds no empty last line, but
// an unfinished last line is kept: "a\n\nb" gives "a", "" and "b". Empty text gives no lines, so
// callers check the size before they use front() or an index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Kept out of line, so that its frame is there to be named in an optimised build too.
[[noreturn, gnu::noinline]] void open_window() { throw packsync::traced(std::invalid_argument("no display")); }

// A failure with a cause, as a caller that adds context would throw it.
std::exception_ptr nested_failure() {
  try {
    try {
      open_window();
    } catch (...) {
      // throw_with_nested picks up the exception now being handled as the cause, so it has to be
      // called inside this handler.
      std::throw_with_nested(packsync::traced(std::runtime_error("the window did not open")));
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Throwing the by-value parameter keeps the caller's exact type, so an int or a class with no base
// works as well. Nothing is wrapped in traced here, unlike in nested_failure.
std::exception_ptr failure_of(auto thrown) {
  try {
    throw thrown;
  } catch (...) {
    return std::current_exception();
  }
}

pylog make_reporter() { return pylog("https://127.0.0.1/logerrors.php", "Zarnith Soundpack udpator", "1.0"); }

TEST(ReporterLog, ErrorWithNestedFailureGivesPlainBlockThenOneJsonLine) {
  // log_error is not told about the reporter, yet its record lands in this one, so the reporter
  // must exist before anything is logged.
  pylog reporter = make_reporter();
  packsync::log_error("Error", nested_failure());

  const auto lines = lines_of(reporter.log.str());
  // The heading, at least two traceback lines and the JSON line make four.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "ERROR:root:Error");
  const std::string& json_line = lines.back();
  ASSERT_EQ(json_line.front(), '{');
  std::string traceback;
  // Joins everything between the heading and the JSON line, with no line break at the end; with
  // four lines that is indexes 1 and 2. The result must equal the JSON traceback field exactly.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) traceback += (i > 1 ? "\n" : "") + lines[i];
  EXPECT_NE(traceback.find("std::runtime_error: the window did not open"), std::string::npos) << traceback;
  EXPECT_NE(traceback.find("Caused by: std::invalid_argument: no display"), std::string::npos) << traceback;
  EXPECT_LT(traceback.find("the window did not open"), traceback.find("no display"));
  // The stack of the inner throw names the function that threw.
  EXPECT_NE(traceback.find("open_window"), std::string::npos) << traceback;
  // throw_with_nested throws a library-made type derived from the caller's; the log must name the
  // caller's type instead.
  EXPECT_EQ(traceback.find("_Nested_exception"), std::string::npos);

  const auto record = nlohmann::json::parse(json_line);
  EXPECT_EQ(record.at("message"), "Error");
  EXPECT_EQ(record.at("level"), "ERROR");
  EXPECT_EQ(record.at("logger"), "root");
  EXPECT_EQ(record.at("exc_type"), "std::runtime_error");
  EXPECT_EQ(record.at("exc_message"), "the window did not open");
  EXPECT_EQ(record.at("traceback"), traceback);
  EXPECT_TRUE(record.at("time").is_string());
}

TEST(ReporterLog, OnlyErrorsAndWorseAreKept) {
  pylog reporter = make_reporter();
  spdlog::info("starting");
  spdlog::warn("a warning");
  EXPECT_EQ(reporter.log.str(), "");

  spdlog::critical("it broke");
  const auto lines = lines_of(reporter.log.str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CRITICAL:root:it broke");
  const auto record = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(record.at("message"), "it broke");
  // With no exception attached the key is absent, not null or empty.
  EXPECT_FALSE(record.contains("traceback"));
}

TEST(ReporterLog, OddFailuresAndMessagesStillGiveWholeRecords) {
  struct no_base {};
  const struct {
    const char* name;
    std::exception_ptr failure;
    std::string first_traceback_line;
  } cases[] = {
      {"not a std::exception", failure_of(42), "int: "},
      {"a plain class", failure_of(no_base{}), "no_base"},
      {"std::exception, untraced", failure_of(std::out_of_range("index 7")), "std::out_of_range: index 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pylog reporter = make_reporter();
    // Quotes, a line break, a brace, non-ASCII text and a byte that is not UTF-8.
    packsync::log_error("Error \"{}\"\nsecond line ü\xff", c.failure);
    const auto lines = lines_of(reporter.log.str());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ERROR:root:Error \"{}\"");
    EXPECT_NE(lines[3].find(c.first_traceback_line), std::string::npos) << lines[3];
    const auto record = nlohmann::json::parse(lines.back());
    // The comparison stops before the \xff byte, which cannot stand in valid JSON as it is; what
    // replaces it is left open.
    EXPECT_TRUE(record.at("message").get<std::string>().starts_with("Error \"{}\"\nsecond line ü"));
  }
}

// Records from several threads stay whole, and a failure attached on one thread never shows up in
// another thread's record.
TEST(ReporterLog, RecordsFromManyThreadsStayWholeAndKeepTheirOwnFailure) {
  pylog reporter = make_reporter();
  // All threads share this one exception by reference, so it must outlive them; the joins below
  // ensure that.
  const auto failure = failure_of(std::runtime_error("thread failure"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failure] {
      for (int i = 0; i < 100; ++i) {
        // Threads 1 and 3 attach the failure, 0 and 2 do not: two threads of 100 records give 200
        // of each kind.
        if (t % 2)
          packsync::log_error("with", failure);
        else
          packsync::log_error("without", nullptr);
      }
    });
  for (auto& t : threads) t.join();

  int with = 0, without = 0;
  for (const auto& line : lines_of(reporter.log.str())) {
    if (line.front() != '{') continue;
    // A JSON line torn by another thread's output would fail to parse here; the totals below catch
    // lost records.
    const auto record = nlohmann::json::parse(line);
    if (record.at("message") == "with") {
      ++with;
      EXPECT_EQ(record.at("exc_message"), "thread failure");
    } else {
      ++without;
      EXPECT_FALSE(record.contains("traceback"));
    }
  }
  EXPECT_EQ(with, 200);
  EXPECT_EQ(without, 200);
}

using packsync::test::form_fields;

class ReporterPost : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/logerrors.php", {.body = "thanks"});
    reporter.ca_bundle = server.ca_file();
  }
  // Runs even when an ASSERT has ended the test early, so a changed working directory does not
  // leak into later tests.
  void TearDown() override { std::filesystem::current_path(start_dir); }

  // Declared before reporter because members are initialised in declaration order and reporter's
  // URL comes from the server.
  https_server& server = https_server::get();
  pylog reporter{server.url("/logerrors.php"), "Zarnith Soundpack udpator", "1.0"};
  std::filesystem::path start_dir = std::filesystem::current_path();
};

TEST_F(ReporterPost, SendsTheFourFieldsInOrderWithTheirValuesIntact) {
  // The working directory goes out as UTF-8, whatever it contains.
  const auto dir = std::filesystem::temp_directory_path() / std::filesystem::path(u8"packsync Zärnith & co=+");
  std::filesystem::create_directories(dir);
  // The reporter was built while start_dir was current, so the Path check below also shows that
  // the directory is read later than construction.
  std::filesystem::current_path(dir);
  packsync::log_error("a&b=c+d%20\r\nüñ € 100%", failure_of(std::runtime_error("x&y")));

  reporter.post();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/logerrors.php");
  // rfind from position 0 is a prefix test, which allows a charset parameter after the type.
  EXPECT_EQ(requests[0].content_type.rfind("application/x-www-form-urlencoded", 0), 0u) << requests[0].content_type;
  const auto cwd = std::filesystem::current_path().u8string();
  const decltype(form_fields("")) expected = {
      {"Name", "Zarnith Soundpack udpator"},
      {"Version", "1.0"},
      {"Log", reporter.log.str()},
      {"Path", std::string(cwd.begin(), cwd.end())},
  };
  EXPECT_EQ(form_fields(requests[0].body), expected);
  // Checks the log itself for the raw message, since the comparison above would also pass if the
  // log had already altered it.
  EXPECT_NE(reporter.log.str().find("a&b=c+d%20\r\nüñ € 100%"), std::string::npos);
  // Leave the directory before deleting it, so the process is not left in one that no longer
  // exists.
  std::filesystem::current_path(start_dir);
  std::filesystem::remove_all(dir);
}

TEST_F(ReporterPost, EachPostSendsTheWholeLogAndNothingClearsIt) {
  // An empty log is still posted, with all four fields and Log empty.
  reporter.post();
  packsync::log_error("Error", failure_of(std::runtime_error("boom")));
  reporter.post();
  reporter.post();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto first = form_fields(requests[0].body);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[2], (std::pair<std::string, std::string>{"Log", ""}));
  // Equal bodies show that posting neither clears the log nor adds to it.
  EXPECT_EQ(requests[1].body, requests[2].body);
  EXPECT_EQ(form_fields(requests[1].body).at(2).second, reporter.log.str());
  EXPECT_NE(reporter.log.str(), "");
}

TEST_F(ReporterPost, FailuresToSendAreQuiet) {
  packsync::log_error("Error", nullptr);
  const std::string log_before = reporter.log.str();

  // Nothing should be listening on a free port, so this post fails to connect.
  reporter.url = "https://127.0.0.1:" + std::to_string(packsync::test::free_loopback_port()) + "/logerrors.php";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  reporter.post();
  // A server whose certificate the reporter does not trust gets no report.
  reporter.url = server.url("/logerrors.php");
  // The address is good again and only the CA file is wrong, so this post can fail only on the
  // certificate.
  reporter.ca_bundle = server.other_ca_file();
  reporter.post();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_TRUE(server.requests().empty());
  // A failed post must not log an error of its own, or the next report would carry it.
  EXPECT_EQ(reporter.log.str(), log_before);
}

}  // namespace
