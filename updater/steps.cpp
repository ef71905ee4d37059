#include "updater/steps.h"
namespace packsync {
worker_steps real_steps() { return {[](run_state&) {}, [](run_state&) {}, [](run_state&) {}, [](run_state&) {}}; }
}  // namespace packsync
