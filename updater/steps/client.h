#pragma once
// The run's one HTTPS client, made from its settings by the first step that needs it.
#include <memory>

#include "updater/net/https.h"
#include "updater/steps/state.h"

namespace packsync {

// What the client needs of the run's settings.
http_options http_options_for(const settings& s);

// The run's client, made on first use (on that step's worker thread), so that the pack list and
// every file share one connection.
std::shared_ptr<http_client> run_client(run_state& st);

}  // namespace packsync
