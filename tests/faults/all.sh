#!/usr/bin/env bash
# Runs every fault script in turn against a build and sums up: tests/faults/all.sh BUILD_DIR
# (about twelve minutes as root; the scripts that need root skip without it).
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: $0 BUILD_DIR}
failed=()
for script in lockHeld readOnly dbGone diskFull killCompress startCompress syncPeer webIdle webMemory; do
  start=$(date +%s)
  "$here/$script.sh" "$build"
  rc=$?
  echo "== $script: status $rc after $(($(date +%s) - start)) s"
  [ $rc = 0 ] || [ $rc = 77 ] || failed+=("$script")
done
[ ${#failed[@]} = 0 ] && { echo "faults: all passed"; exit 0; }
echo "faults: failed: ${failed[*]}"
exit 1
