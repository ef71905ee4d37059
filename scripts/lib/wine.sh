# Sourced by the wine test commands.

# packsync_wine_prefix [RUNNER...] : sets up $WINEPREFIX on its first use (later starts reuse it)
# and starts the one wine server and wine's own services that a whole test run shares, so that
# those services, which live on after each program, are not taken for what a program left
# running and do not hold CTest's output pipes open. RUNNER, when given, runs each wine command
# (as another user, say). Says why and returns non-zero when the prefix cannot be made.
packsync_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Setting up the wine prefix in $WINEPREFIX"
    local log=${WINEPREFIX%/}.wineboot.log status=0
    WINEDLLOVERRIDES="mscoree,mshtml=" "$@" timeout 300 wineboot -i >"$log" 2>&1 || status=$?
    # The wine server writes the registry files out once it has stopped.
    [ "$status" -eq 0 ] && { "$@" timeout 60 wineserver -w || true; }
    if [ "$status" -eq 124 ]; then
      echo "wineboot did not finish within 5 minutes" >&2
      return 1
    elif [ "$status" -ne 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wineboot failed (exit status $status):" >&2
      tail -n 20 "$log" >&2
      rm -rf "$WINEPREFIX"
      return 1
    fi
  fi
  "$@" wineserver -p 60
  "$@" timeout 120 wine wineboot >/dev/null 2>&1 </dev/null || true
}
