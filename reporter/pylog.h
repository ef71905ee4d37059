#pragma once
#include <string>

namespace packsync {

// The error reporter.
class pylog {
 public:
  pylog(std::string url, std::string name, std::string version);
  void post();

  std::string url;
  std::string name;
  std::string version;
};

}  // namespace packsync
