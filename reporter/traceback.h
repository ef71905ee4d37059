#pragma once
// What a caught failure says about itself, for the error log.
#include <exception>
#include <string>

namespace packsync {

struct failure_report {
  std::string type;       // the outermost failure's type, demangled
  std::string message;    // its message; empty when it is not a std::exception
  std::string traceback;  // lines without a final line break: the outermost failure, the failures
                          // nested in it in turn, each with the call stack of its throw if known
};

// Never throws on its own account (only std::bad_alloc can leave it).
failure_report describe(const std::exception_ptr& failure);

}  // namespace packsync
