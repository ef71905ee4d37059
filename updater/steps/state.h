#pragma once
// The updater-wide state of one run.
//
// It is shared (std::shared_ptr) between the window and every worker thread, so a worker that is
// still running after the window has been closed keeps writing valid memory.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/steps/change.h"
#include "updater/steps/progress.h"
#include "updater/steps/settings.h"

namespace packsync {

class http_client;
class pack_manifest;
namespace fs {
class folder_lock;
}

struct run_state {
  // The VIPMud folder; empty until discovery has found it.
  std::optional<std::string> folder;
  // 1 once the player has pressed Close; read by the pack list download.
  std::atomic<int> stop{0};
  change_list files;
  // Update-log lines, without line terminators.
  std::vector<std::string> log;
  progress prg;
  // The pack manifest that came with the pack list; none when the host serves none.
  std::shared_ptr<const pack_manifest> manifest;

  // Where the pack server is and how to reach it (the build settings unless a test says otherwise).
  packsync::settings settings = build_settings();
  // One HTTPS client for the whole run, so the pack list and every file share one connection.
  // Made by the first step that needs it, on its worker thread.
  std::shared_ptr<http_client> client;
  // Held from discovery on, for the whole run: one run per VIPMud folder at a time.
  std::shared_ptr<fs::folder_lock> folder_lock;
};

}  // namespace packsync
