#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian 12:
# Debian packages first, then the page libraries from the npm registry
# (pinned by package-lock.json). Does nothing when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxcomposite-dev libxfixes-dev libxtst-dev libxres-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libzip-dev libpng-dev libjpeg-dev libwebp-dev libdeflate-dev libbrotli-dev
  libgtest-dev googletest
  # GTK's, GLib's and the C library's Chinese message catalogues (the dialogs' texts, the system's error texts)
  libgtk-3-common libglib2.0-data libc-l10n
  xvfb openbox xcompmgr x11-utils x11-xserver-utils wmctrl xdotool xclip imagemagick fonts-noto-cjk fonts-noto-color-emoji
  # the tests' own session bus and the fake of the desktop's notification service (never dbus-x11)
  dbus-daemon python3-gi
  nodejs npm python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # npm may come from elsewhere (for example NodeSource); a working npm is enough.
    if [[ "$p" == npm || "$p" == nodejs ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.vorelin-lock
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_hash" ]]; then
  echo "setup: installing page libraries (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" > "$stamp"
fi
