#include "launcher/launch.h"

#include <exception>

#include "updater/fs/versions.h"

namespace packsync::launcher {

namespace v = fs::versions;

namespace {

constexpr const char* cannot_start = "packsync could not start: ";

int run_plan(const std::string& root) {
  const std::optional<v::pointer> said = v::read_pointer(root);
  v::start_plan plan = v::plan_start(said, v::complete_versions(root));
  if (plan.run.empty()) {
    report(std::string(cannot_start) + "there is no whole version of it in " + v::app_folder(root) +
           ". Please unpack its zip again.");
    return 1;
  }
  const bool trial = plan.write && !plan.write->trying.empty() && !plan.write->back && plan.run == plan.write->trying;
  if (plan.write) {
    try {
      v::write_pointer(root, *plan.write);
    } catch (const std::exception&) {
      // A start that is not counted must not be made: the version before it runs instead.
      if (trial) plan.run = plan.write->current;
    }
  }
  if (trial) v::test_stop("new version start");
  int status = 0;
  std::string why;
  if (run_version(v::version_folder(root, plan.run), status, why)) return status;
  if (trial && plan.run == plan.write->trying) {
    // The new version cannot even be loaded: back to the one before, now, and it says so.
    try {
      v::write_pointer(root, v::pointer{plan.write->current, plan.write->trying, 0, true});
    } catch (const std::exception&) {
      // the next start goes back all the same: the start is counted
    }
    if (run_version(v::version_folder(root, plan.write->current), status, why)) return status;
  }
  report(std::string(cannot_start) + why);
  return 1;
}

}  // namespace

int launch() {
  catch_own_crashes();
  try {
    return run_plan(v::root_of_program());
  } catch (const std::exception& e) {
    report(std::string(cannot_start) + e.what());
  } catch (...) {
    report(std::string(cannot_start) + "an unknown failure");
  }
  return 1;
}

}  // namespace packsync::launcher
