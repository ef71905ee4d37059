#pragma once
// For the tests of the host's signatures: files read and written whole, shell commands that must
// succeed, and key pairs made by the real minisign tool.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace packsync::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Runs `command` with its output thrown away; the test fails when it does not succeed.
inline void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// A key pair made by minisign, without a password.
struct keypair {
  keypair(const std::filesystem::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }
  std::filesystem::path pub, sec;
};

}  // namespace packsync::testing
