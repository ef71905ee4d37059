#pragma once
// A crash that no C++ handler could catch (on Windows: an access violation or any other SEH
// exception), turned into a failure that the launcher can log and report like any other.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace packsync {

class system_failure : public std::runtime_error {
 public:
  // `frames`: where it stopped, then the return address of each caller in turn.
  system_failure(const std::string& what, std::vector<std::uintptr_t> frames);
  ~system_failure() override;
  system_failure(const system_failure&) = default;
  system_failure& operator=(const system_failure&) = default;

  const std::vector<std::uintptr_t>& frames() const { return frames_; }

 private:
  std::vector<std::uintptr_t> frames_;
};

}  // namespace packsync
