#include "reporter/traceback.h"

#include <boost/core/demangle.hpp>
#include <string_view>
#include <typeinfo>

#include "reporter/frames.h"
#include "reporter/system_failure.h"
#include "traced/traced.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define PACKSYNC_HAVE_CXXABI 1
#endif

namespace packsync {

namespace {

// std::throw_with_nested and `traced` wrap the thrown type; the reader wants the type that was
// meant, so the wrappers are taken off again.
std::string unwrap(std::string name) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view wrapper : {"std::_Nested_exception<", "packsync::traced<"}) {
      if (name.starts_with(wrapper) && name.ends_with('>')) {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
        while (name.ends_with(' ')) name.pop_back();  // "X<Y<Z> >"
        stripped = true;
      }
    }
  }
  return name;
}

std::string type_name(const std::type_info& type) { return unwrap(boost::core::demangle(type.name())); }

// Only meaningful inside a catch block.
std::string unknown_type_name() {
#ifdef PACKSYNC_HAVE_CXXABI
  if (const std::type_info* type = abi::__cxa_current_exception_type()) return type_name(*type);
#endif
  return "unknown failure";
}

// The frames of `traced` itself, at the top, are where the stack was taken, not where it failed.
void append_stack(std::string& out, const boost::stacktrace::stacktrace& stack) {
  const auto& frames = stack.as_vector();
  std::size_t first = 0;
  while (first < frames.size()) {
    const std::string name = frames[first].name();
    if (!name.starts_with("packsync::throw_site::") && !name.starts_with("packsync::traced<")) break;
    ++first;
  }
  for (std::size_t i = first; i < frames.size(); ++i)
    out += "\n  " + std::to_string(i - first) + "# " +
           describe_frame(reinterpret_cast<std::uintptr_t>(frames[i].address()));
}

void append_frames(std::string& out, const std::vector<std::uintptr_t>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) out += "\n  " + std::to_string(i) + "# " + describe_frame(frames[i]);
}

}  // namespace

failure_report describe(const std::exception_ptr& failure) {
  failure_report report;
  bool outermost = true;
  // Written inside the catch blocks: a rethrown exception may be a copy that dies with the block.
  auto add = [&](const std::string& type, const std::string& message, const throw_site* site,
                 const system_failure* crash = nullptr) {
    if (outermost) {
      report.type = type;
      report.message = message;
      report.traceback = "Traceback (outermost failure first):\n";
    } else {
      report.traceback += "\nCaused by: ";
    }
    report.traceback += type + ": " + message;
    if (site && !site->stack().empty()) append_stack(report.traceback, site->stack());
    if (crash) append_frames(report.traceback, crash->frames());
    outermost = false;
  };
  for (std::exception_ptr current = failure; current;) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      add(type_name(typeid(e)), e.what(), dynamic_cast<const throw_site*>(&e), dynamic_cast<const system_failure*>(&e));
      if (auto nested = dynamic_cast<const std::nested_exception*>(&e)) inner = nested->nested_ptr();
    } catch (const std::nested_exception& nested) {
      add(unknown_type_name(), "", dynamic_cast<const throw_site*>(&nested));
      inner = nested.nested_ptr();
    } catch (...) {
      add(unknown_type_name(), "", nullptr);
    }
    current = inner;
  }
  return report;
}

}  // namespace packsync
