#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libdeflate-tools
          libtomlplusplus-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev clang-format
          qt6-base-dev libxcb1-dev xvfb xauth fonts-dejavu-core fonts-dejavu-extra fonts-liberation
          libserialport-dev clang libclang-rt-14-dev libsodium-dev libssl-dev python3-serial python3-pyte
          dosfstools mtools binutils chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
