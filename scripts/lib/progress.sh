# Sourced by the long commands: one line as each step starts and one as it ends, with the time
# since the command started, so that a step of minutes is not taken for a hang.
#
#   packsync_step "Building the program"; ...; packsync_step_done

packsync_progress_start=${packsync_progress_start:-$SECONDS}

packsync_clock() {
  local t=$((SECONDS - packsync_progress_start))
  printf '[%2d:%02d]' $((t / 60)) $((t % 60))
}

# packsync_step TEXT: says TEXT, with "...", as the step starts; a step still open ends first.
packsync_step() {
  [ -n "${packsync_step_text:-}" ] && packsync_step_done
  packsync_step_text=$1
  packsync_step_began=$SECONDS
  echo "$(packsync_clock) $1..."
}

# packsync_step_done: says that the open step has ended, and how long it took.
packsync_step_done() {
  [ -n "${packsync_step_text:-}" ] || return 0
  echo "$(packsync_clock) $packsync_step_text: done in $((SECONDS - packsync_step_began)) s"
  packsync_step_text=
}
