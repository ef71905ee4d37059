#pragma once
// The update pass: carries out the pending-change list on the VIPMud folder.
#include "updater/state.h"

namespace packsync {

// One pass over st.files: creates folders, downloads new and changed files over st.client (made
// here when the run has none yet), many at once, deletes files, and appends one line per action to
// st.log in list order. Publishes the share of entries done as they finish and `done` at the end.
// A failed action costs one failure line and the pass goes on; the pass as a whole never fails and
// throws nothing. Once st.stop is set (looked at before each action and every 100 ms while
// downloads run) it ends every download at once, leaving their targets as they were, does nothing
// more and returns without `done`.
void update_pack(run_state& st);

}  // namespace packsync
