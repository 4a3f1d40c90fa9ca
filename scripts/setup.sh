#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, and only what is missing.
# Run as root or with sudo. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libssl-dev libicu-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libsqlite3-dev
  libbrotli-dev
  chromium-headless-shell fonts-noto-cjk
  libxcb1-dev libxcb-xfixes0-dev libxcb-res0-dev libxcb-xtest0-dev libxcb-ewmh-dev
  xvfb openbox xclip xdotool x11-utils xterm
  libxml2-dev libspng-dev libpixman-1-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-chi-sim
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  dbus-daemon gnome-keyring libsecret-tools
  libboost1.81-dev libcpp-httplib-dev libpq-dev libcurl4-openssl-dev postgresql-15 postgresql-contrib openssl
  python3-cryptography
)
# npm fetches the SQLCipher amalgamation below and builds the web front end; a machine that already
# has npm keeps its own.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  # Another package run on the machine (a second checkout's setup, say) holds the lock for a while;
  # wait for it instead of failing.
  lock_wait=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/fetch-sqlcipher.sh"
