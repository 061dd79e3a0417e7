#!/usr/bin/env bash
# Runs the Python tests (tests/python) against the vxdata package of a build:
#   scripts/test-python.sh BUILD_DIR
# Uses Debian's interpreter; exits non-zero when a test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scripts/test-python.sh BUILD_DIR}" && pwd)

if [ ! -f "$build/python/vxdata/csdk/__init__.py" ]; then
  echo "test-python: no vxdata package in $build/python (built with VXDATA_PYTHON=ON?)" >&2
  exit 1
fi

export PYTHONPATH="$build/python"
export PYTHONDONTWRITEBYTECODE=1
export VXDATA_BINARY_DIR="$build"
cd "$root"
# -P: the working folder must not shadow the built package with the sources.
exec /usr/bin/python3 -P -m pytest -p no:cacheprovider -q -rfEs tests/python
