#pragma once
// minisign key pairs made at test time with the real minisign tool, and signatures made with them.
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

inline void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// A key pair without a password in `dir`.
struct minisign_key {
  minisign_key(const std::filesystem::path& dir, const std::string& name)
      : dir(dir), pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run_quietly("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }
  // The base64 line of minisign.pub, as a build takes it.
  std::string line() const {
    const std::string file = slurp(pub);
    std::string l = file.substr(file.find('\n') + 1);
    return l.substr(0, l.find('\n'));
  }
  // The .minisig of `message` with `trusted` as its trusted comment.
  std::string sign(const std::string& message, const std::string& trusted, bool legacy = false) const {
    const auto file = dir / "message.txt";
    spill(file, message);
    std::filesystem::remove(dir / "message.txt.minisig");
    run_quietly(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + sec.string() + "' -t '" + trusted +
                "' -m '" + file.string() + "'");
    return slurp(dir / "message.txt.minisig");
  }
  std::filesystem::path dir, pub, sec;
};

}  // namespace packsync::testing
