#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need; with --tests, also
# those that the tests, the benchmarks, the page's tests and the fuzz targets need, and the page's
# npm modules. Safe to run again: apt and npm skip what is already there.
# Usage: install-deps.sh [--tests]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  "") tests=0 ;;
  --tests) tests=1 ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# What the program's build finds and links; the libraries it runs with come with these.
packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # core and protocol
  libasio-dev libfmt-dev nlohmann-json3-dev libssl-dev uuid-dev
  # receiver
  libavahi-core-dev
  # native media
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libx11-dev libxext-dev libxrender-dev libxft-dev libasound2-dev
  # desktop; xdg-utils makes the program the handler of kestrovane:// links
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libbrotli-dev libpng-dev libcurl4-openssl-dev libidn2-dev
  xdg-utils
)
if [ "$tests" = 1 ]; then
  packages+=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils ffmpeg alsa-utils fonts-dejavu-core openbox dbus-daemon webkit2gtk-driver
    iproute2 python3 python3-zeroconf curl
    # the page's tests
    chromium
    # fuzz targets
    clang-19 libclang-rt-19-dev
    # CI runs the tests in a clone of the checkout
    git
  )
  # Node.js may come from elsewhere on the machine; Debian's is only the fallback.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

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

if [ "$tests" = 1 ] && [ -f "$root/ui/package-lock.json" ] && [ ! -d "$root/ui/node_modules" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund)
fi
