// The pointer of the program's folder: which lines it takes, and what a start makes of each with
// the versions there are. (The files themselves, killed and failed at every operation, are
// tests/selfupdate/versions_kill_test.cpp's.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/fs/versions.h"

namespace {

using namespace packsync::fs::versions;

pointer on(const char* v) { return {v, "", 0, false}; }
pointer trial(const char* v, const char* next, int starts) { return {v, next, starts, false}; }
pointer back(const char* v, const char* next) { return {v, next, 0, true}; }

TEST(VersionPointer, takes_only_its_own_lines_and_nothing_half_written) {
  struct row {
    std::string text;
    std::optional<pointer> read;
  };
  // A line break may be missing, but a cut-off "try" clause is refused rather than read as plain
  // 1.0. The start count is 0 or 1, and a version cannot be on trial against itself. Rows with NUL
  // bytes give their length, since a literal would end at the first one.
  const row rows[] = {
      {"1.0\n", pointer{"1.0", "", 0, false}},
      {"1.0", pointer{"1.0", "", 0, false}},
      {"1.0\r\n", pointer{"1.0", "", 0, false}},
      {"1.0 try 1.1 0\n", pointer{"1.0", "1.1", 0, false}},
      {"1.0 try 1.1 1\n", pointer{"1.0", "1.1", 1, false}},
      {"1.0 back 1.1\n", pointer{"1.0", "1.1", 0, true}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {std::string(16, '\0'), std::nullopt},
      {std::string("1.0\0", 4), std::nullopt},
      {"1.0 try 1.1", std::nullopt},
      {"1.0 tr", std::nullopt},
      {"1.0 try 1.1 2\n", std::nullopt},
      {"1.0 try 1.0 0\n", std::nullopt},
      {"1.0  try 1.1 0\n", std::nullopt},
      {"1.0 \n", std::nullopt},
      {"1.0\n1.1\n", std::nullopt},
      {"01.0\n", std::nullopt},
      {"..\\..\\x\n", std::nullopt},
      {"1.0 back ../1.1\n", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_pointer(r.text), r.read);
    if (r.read) {
      // The pointer is compared, not the text: "1.0" and "1.0\r\n" both read as the pointer of
      // "1.0\n".
      EXPECT_EQ(parse_pointer(format_pointer(*r.read)), r.read);
    }
  }
}

TEST(VersionNumbers, refuse_leading_zeros_and_compare_by_number) {
  EXPECT_EQ(numbers("1.10.2"), (std::vector<std::uint32_t>{1, 10, 2}));
  EXPECT_EQ(numbers("0.9"), (std::vector<std::uint32_t>{0, 9}));
  // 1234567890 would fit in 32 bits and is still refused, so the limit is tighter than the type's.
  for (const char* bad : {"1.02", "01", "1.", ".1", "1..2", "", "1a", "1234567890", "-1"})
    EXPECT_FALSE(numbers(bad)) << bad;
  // As text, "1.10" would sort before "1.9"; by number 10 is after 9. A missing part counts as
  // zero, so 1.1.0 is not later than 1.1, and 1.02, which has no numbers, is not later than
  // anything here.
  EXPECT_TRUE(later("1.10", "1.9"));
  EXPECT_FALSE(later("1.1.0", "1.1"));
  EXPECT_FALSE(later("1.02", "1.1"));
}

TEST(VersionStart, runs_a_trial_once_then_goes_back_and_trusts_no_broken_pointer) {
  using v = std::vector<std::string>;
  struct row {
    const char* what;
    std::optional<pointer> said;
    v complete;
    start_plan plan;
  };
  // The rows chain: a trial with 0 starts runs 1.1 and writes 1; read again, that 1 runs 1.0 and
  // writes "back"; a "back" pointer runs 1.0 and writes nothing. The complete versions are listed
  // newest first, and without a pointer the newer one starts with its count already at 1, the
  // older being its fallback.
  const row rows[] = {
      {"the version named", on("1.0"), {"1.1", "1.0"}, {"1.0", std::nullopt}},
      {"a trial, counted before it runs", trial("1.0", "1.1", 0), {"1.1", "1.0"}, {"1.1", trial("1.0", "1.1", 1)}},
      {"a trial that has failed once", trial("1.0", "1.1", 1), {"1.1", "1.0"}, {"1.0", back("1.0", "1.1")}},
      {"a trial whose folder is not whole", trial("1.0", "1.1", 0), {"1.0"}, {"1.0", back("1.0", "1.1")}},
      {"gone back, said once by the version", back("1.0", "1.1"), {"1.1", "1.0"}, {"1.0", std::nullopt}},
      {"no pointer, one version", std::nullopt, {"1.0"}, {"1.0", on("1.0")}},
      {"no pointer, two versions: the newer on trial", std::nullopt, {"1.2", "1.1"}, {"1.2", trial("1.1", "1.2", 1)}},
      {"a pointer to a version not there", on("0.9"), {"1.0"}, {"1.0", on("1.0")}},
      {"nothing whole", on("1.0"), {}, {"", std::nullopt}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const start_plan got = plan_start(r.said, r.complete);
    EXPECT_EQ(got.run, r.plan.run);
    EXPECT_EQ(got.write, r.plan.write);
  }
}

TEST(VersionLauncher, a_launcher_in_a_version_folder_works_on_the_program_folder_above_it) {
  struct row {
    const char* folder;
    const char* root;
    const char* version;  // whose own launcher runs; empty: the program folder's
  };
  for (const row& r : std::vector<row>{
           {"/games/packsync", "/games/packsync", ""},
           {"/games/packsync/app/1.2", "/games/packsync", "1.2"},
           {"/games/packsync/app/1.2/", "/games/packsync", "1.2"},
           {"/app/1.2", "/", "1.2"},
           // not a version's folder: a player's folder that happens to look alike
           {"/games/app/tools", "/games/app/tools", ""},
           {"/games/apps/1.2", "/games/apps/1.2", ""},
           {"/games/app/01.2", "/games/app/01.2", ""},
           {"app/1.2", "app/1.2", ""},
       }) {
    // The "?" shows that root_of clears the version itself when the folder is not a version's,
    // rather than leaving the caller's value.
    std::string version = "?";
    EXPECT_EQ(root_of(r.folder, &version), r.root) << r.folder;
    EXPECT_EQ(version, r.version) << r.folder;
  }
}

}  // namespace
