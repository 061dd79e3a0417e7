#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a local stand-in of
# the platform, runs the first program against it and stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null
# The stand-in platform and every example (C, C++ and the Python package),
# so that each runs afterwards as its own text says.
cmake --build build --target vxdata_standin examples
exec bash scripts/run-main-job.sh build "${1:-5}"
