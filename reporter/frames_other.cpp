/*
 * Turns a raw code address into the text Boost.Stacktrace gives for that single frame.
 */
#include "reporter/frames.h"

#include <boost/stacktrace.hpp>

namespace packsync {

std::string describe_frame(std::uintptr_t address) {
  return boost::stacktrace::to_string(boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address)));
}

}  // namespace packsync
