#include "reporter/system_failure.h"

#include <utility>

namespace packsync {

system_failure::system_failure(const std::string& what, std::vector<std::uintptr_t> frames)
    : std::runtime_error(what), frames_(std::move(frames)) {}

// Out of line, so that the type's identity lives in the reporter, where the failure is named.
system_failure::~system_failure() = default;

}  // namespace packsync
