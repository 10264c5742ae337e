#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the program and the tests need.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang-19 libclang-rt-19-dev
  # core and protocol
  libasio-dev libfmt-dev nlohmann-json3-dev libssl-dev uuid-dev
  # receiver
  libavahi-core-dev
  # native media
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libva-dev
  libx11-dev libxext-dev libxft-dev libasound2-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libbrotli-dev libpng-dev libcurl4-openssl-dev libidn2-dev
  xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils ffmpeg alsa-utils fonts-dejavu-core openbox dbus-daemon webkit2gtk-driver
  iproute2 python3 python3-zeroconf curl
  chromium
)
# Node.js may come from elsewhere on the machine; Debian's is only the fallback.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/ui/package-lock.json" ] && [ ! -d "$root/ui/node_modules" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund)
fi
