/*
 * Adds to the log text and copies it out; a copy stays unchanged while other threads append.
 */
#include "reporter/buffer.h"

namespace packsync {

void log_buffer::append(std::string_view text) {
  std::lock_guard guard(lock_);
  text_.append(text);
}

std::string log_buffer::str() const {
  std::lock_guard guard(lock_);
  return text_;
}

}  // namespace packsync
