# Sourced by the project's commands: installs the Debian packages a command needs when they are
# missing (as root, with apt-get), or says which apt-get line would do it.

packsync_build_packages="cmake g++ make pkg-config libwxgtk3.2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libboost-stacktrace-dev libgtk-3-dev libgtest-dev libcpp-httplib-dev libssl-dev openssl ca-certificates nginx
  libsodium-dev minisign php8.2-fpm python3-h2 zlib1g-dev"
# xdg-utils: xdg-open, with which the program opens the update log.
# orca, speech-dispatcher, espeak-ng: a real screen reader for the test of what a player hears;
# speech-dispatcher speaks through libao, whose null driver stands in for a sound card.
packsync_gui_packages="xdg-utils dosfstools fusefat xvfb xauth openbox xdotool x11-apps imagemagick at-spi2-core python3-pyatspi dbus-x11 procps
  orca speech-dispatcher speech-dispatcher-espeak-ng espeak-ng libao4"

# packsync_need PACKAGE... : make sure every package is installed.
packsync_need() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    packsync_apt_update || return 1
    # When another apt-get or dpkg holds the package lock, wait for it rather than fail at once.
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      return 1
  else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install ${missing[*]}"
    return 1
  fi
}

# apt-get update, waiting up to 10 minutes while another apt-get holds a lock: apt's own
# DPkg::Lock::Timeout covers dpkg's lock, not the lock of the package lists that update takes.
packsync_apt_update() {
  local err tries=0
  while ! err=$(apt-get -o DPkg::Lock::Timeout=600 update -qq 2>&1 >/dev/null); do
    if ! grep -q 'Could not get lock' <<<"$err" || [ "$tries" -ge 120 ]; then
      printf '%s\n' "$err" >&2
      return 1
    fi
    [ "$tries" -eq 0 ] && echo "Waiting for another apt-get to finish..."
    tries=$((tries + 1))
    sleep 5
  done
}
