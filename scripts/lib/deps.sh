# Sourced by the project's commands: installs the Debian packages a command needs when they are
# missing (as root, with apt-get), or says which apt-get line would do it.

packsync_build_packages="cmake g++ make pkg-config libwxgtk3.2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libboost-stacktrace-dev libgtk-3-dev libgtest-dev libcpp-httplib-dev libssl-dev openssl ca-certificates nginx"
packsync_gui_packages="dosfstools fusefat xvfb xauth openbox xdotool x11-apps imagemagick at-spi2-core python3-pyatspi dbus-x11 procps"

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
    apt-get update -qq || return 1
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
  else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install ${missing[*]}"
    return 1
  fi
}
