#pragma once
// The update pass: carries out the pending-change list on the VIPMud folder.
#include "updater/steps/state.h"

namespace packsync {

// One pass over st.files: creates folders, downloads new and changed files over st.client (made
// here when the run has none yet), many at once, deletes files, and appends one line per action to
// st.log in list order. Publishes the share of entries done as they finish and `done` at the end.
// A download that fails at the connection is tried again later, from where it broke when the
// server can resume it, and a file another program holds open is replaced or deleted once it is
// let go; st.settings.retry says how long and how often. A failed action costs one failure line
// and the pass goes on; the pass as a whole never fails and throws nothing. Once st.stop is set
// (looked at before each action and every 100 ms while downloads run or wait) it ends every
// download at once, leaving their targets as they were, changes nothing more, writes no more
// lines and returns without `done`.
void update_pack(run_state& st);

}  // namespace packsync
