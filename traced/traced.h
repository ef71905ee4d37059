#pragma once
// Failures that remember where they were thrown.
//
// By the time a guard catches a failure the stack has unwound, so the call stack has to be taken
// at the throw. Header-only on purpose: code that throws needs Boost.Stacktrace's headers, not the
// reporter's library; only the reporter turns the frames into names, files and lines.
//
//   throw packsync::traced(std::runtime_error("the toolkit did not start"));
//   std::throw_with_nested(packsync::traced(std::runtime_error("while opening the window")));
#include <boost/stacktrace.hpp>
#include <utility>

namespace packsync {

// The call stack at a throw; the reporter finds it with a cross-cast from the caught exception.
class throw_site {
 public:
  throw_site() = default;
  throw_site(const throw_site&) = default;
  throw_site& operator=(const throw_site&) = default;
  virtual ~throw_site() = default;

  const boost::stacktrace::stacktrace& stack() const { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

// `E` itself, plus the call stack of the place that made it. Not final, so that
// std::throw_with_nested can derive from it.
template <class E>
class traced : public E, public throw_site {
 public:
  explicit traced(E failure) : E(std::move(failure)) {}
};

}  // namespace packsync
