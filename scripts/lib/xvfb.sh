# Sourced by the project's commands: a private X display with a small window manager, so that
# focus and the active window behave as on a desktop. Sets DISPLAY; packsync_stop_display ends it.

packsync_start_display() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    packsync_xvfb_pid=$!
    local i
    for i in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X${n}" ] && break
      # a server that found its number taken ends at once: on to the next number, not after 5 s
      kill -0 "$packsync_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$packsync_xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X${n}" ]; then
      export DISPLAY=":$n"
      openbox >/dev/null 2>&1 &
      packsync_wm_pid=$!
      sleep 0.5
      return 0
    fi
  done
  echo "could not start Xvfb" >&2
  return 1
}

packsync_stop_display() {
  [ -n "${packsync_wm_pid:-}" ] && kill "$packsync_wm_pid" 2>/dev/null
  [ -n "${packsync_xvfb_pid:-}" ] && kill "$packsync_xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  packsync_wm_pid=
  packsync_xvfb_pid=
}
