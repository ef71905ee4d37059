#pragma once
// The update pass: carries out the pending-change list on the VIPMud folder.
#include "updater/state.h"

namespace packsync {

// One pass over st.files in list order: creates folders, downloads new and changed files over
// st.client (made here when the run has none yet), deletes files, and appends one line per action
// to st.log. Publishes the share of entries done before each entry and `done` at the end. A failed
// action costs one failure line and the pass goes on; the pass as a whole never fails and throws
// nothing. It does not read st.stop: once started it runs to the end of the list.
void update_pack(run_state& st);

}  // namespace packsync
