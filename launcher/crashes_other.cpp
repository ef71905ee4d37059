#include "launcher/crashes.h"

namespace packsync {

// A POSIX signal (SIGSEGV, say) ends the program as the system does it.
bool catch_crashes(std::function<void(const std::exception_ptr&, const yes_no_question&)>) { return true; }

}  // namespace packsync
