#!/usr/bin/env bash
# Installs what is missing, builds the library and lists the schemas it
# registers when loaded.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target registered_schemas
./build/bin/registered_schemas
