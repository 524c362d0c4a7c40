#!/usr/bin/env bash
# scripts/check-layers on small trees of its own: modules of shared/ in one order pass; an
# include that closes a circle, directly or through a third module, is told and fails.
set -euo pipefail
check=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check-layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# tree NAME "module:included ..." ...: a tree whose shared/ modules include as listed.
tree() {
  local root=$work/$1
  shift
  for folder in shared shared_client webserver capture krclient krsync krdb; do
    mkdir -p "$root/$folder/src"
  done
  for entry in "$@"; do
    local module=${entry%%:*}
    : >"$root/shared/src/$module.h"
    printf '#include "shared/src/%s.h"\n' "$module" >"$root/shared/src/$module.cpp"
    for used in ${entry#*:}; do
      printf '#include "shared/src/%s.h"\n' "$used" >>"$root/shared/src/$module.cpp"
    done
  done
  echo "$root"
}

expect() {
  local name=$1 status=$2 output=$3 root=$4
  local got=0 text
  text=$("$check" "$root") || got=$?
  if [ "$got" != "$status" ] || [ "$text" != "$output" ]; then
    echo "FAIL $name: status $got, output:"
    echo "$text"
    failed=1
  fi
}

expect ordered 0 "" "$(tree ordered "log:common" "db:log common" "configStore:db log" "common:")"
expect direct 1 "shared/src/db.cpp includes shared/src/log.h, which leads back to it: log -> db
shared/src/log.cpp includes shared/src/db.h, which leads back to it: db -> log" \
  "$(tree direct "log:db" "db:log")"
expect throughThird 1 "shared/src/configStore.cpp includes shared/src/log.h, which leads back to it: log -> platform -> configStore
shared/src/log.cpp includes shared/src/platform.h, which leads back to it: platform -> configStore -> log
shared/src/platform.cpp includes shared/src/configStore.h, which leads back to it: configStore -> log -> platform" \
  "$(tree throughThird "log:platform" "platform:configStore" "configStore:log")"
exit $failed
