/*
 * Maps the run's settings to HTTP options and caches the client built from them, so later settings
 * changes do not reach an existing client.
 */
#include "updater/steps/client.h"

namespace packsync {

http_options http_options_for(const settings& s) {
  http_options o;
  o.ca_bundle = s.ca_bundle;
  o.streams = s.transfers_in_flight;
  o.connect_timeout_s = s.connect_timeout_s;
  o.stall_timeout_s = s.stall_timeout_s;
  return o;
}

std::shared_ptr<http_client> run_client(run_state& st) {
  if (!st.client) st.client = std::make_shared<http_client>(http_options_for(st.settings));
  return st.client;
}

}  // namespace packsync
