#!/usr/bin/env bash
# Runs the first program against a local stand-in platform from a built tree,
# then stops the stand-in (and the broker it started).
#   scripts/run-main-job.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
token=demo-token
work=$(mktemp -d)
standin_pid=""

cleanup() {
  if [ -n "$standin_pid" ] && kill -0 "$standin_pid" 2>/dev/null; then
    kill -INT "$standin_pid"
    wait "$standin_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/vxdata_standin" --token "$token" --ready-file "$work/ready" >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  [ -f "$work/ready" ] && break
  kill -0 "$standin_pid" 2>/dev/null || { cat "$work/standin.log"; exit 1; }
  sleep 0.1
done
[ -f "$work/ready" ] || { echo "the stand-in platform did not come up"; cat "$work/standin.log"; exit 1; }
cat "$work/ready"
discovery=$(awk '$1 == "discovery" { print $2 }' "$work/ready")

"$build/bin/first_program" "$discovery" "$token" "$seconds"
