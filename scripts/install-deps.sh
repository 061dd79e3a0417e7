#!/usr/bin/env bash
# Installs every build, test and run-time dependency of the project from
# Debian's packages. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  golang-github-gogo-protobuf-dev golang-github-gogo-googleapis-dev
  libpaho-mqtt-dev
  liblog4cplus-dev
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-locale-dev
  mosquitto
  libgtest-dev libgmock-dev googletest
  python3 python3-dev cython3 python3-pytest python3-protobuf python3-paho-mqtt
  procps psmisc
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# mosquitto's package may start a system broker on port 1883; the project
# never uses it, its tests start their own brokers on free loopback ports.
