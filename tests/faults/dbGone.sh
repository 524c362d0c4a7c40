#!/usr/bin/env bash
# The database file is deleted, or replaced by random bytes and then by a new database, while
# the capture counts steady traffic (a hard link made beforehand keeps the old file readable
# for the totals). The service host notices within a few seconds, writes nothing meanwhile,
# and once a database is at the path again writes the counts it held into it: the old file and
# the new one together hold every byte the kernel counted. The console host ends with status 1.
# Needs root: tests/faults/dbGone.sh BUILD_DIR (about a minute and a half).
source "$(dirname "$0")/lib.sh"

makePair
log=$work/kavrin.log
bytesOf() { sqlite3 -cmd ".timeout 60000" "$1" "SELECT ifnull(sum(vl), 0) FROM data WHERE fl = 1"; }
# seenWithin SECONDS TEXT: whether the log shows TEXT within SECONDS.
seenWithin() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    grep -qF "$2" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# freshDbAt PATH: a new database put at PATH in one rename, as an installer would.
freshDbAt() {
  makeDb "$work/next.db"
  mv "$work/next.db" "$1"
}

# serviceRun NAME HOW: the service host on a database that is taken away after 5 seconds, HOW
# being "delete" or "replace"; the traffic and the capture run on for 8 seconds without it, then
# a new database appears at the path.
serviceRun() {
  say "service host: database ${2}d"
  db=$work/$1.db
  makeDb "$db"
  rm -f "$log"
  startCapture KavrinCaptureService
  sleep 3
  rx0=$(rxBytes)
  traffic 22 20 200
  sleep 5
  ln "$db" "$work/$1.old"
  if [ "$2" = delete ]; then
    rm -f "$db"
  else
    head -c 65536 /dev/urandom >"$work/garbage"
    mv "$work/garbage" "$db"
  fi
  local gone=$SECONDS
  check "$1: the loss is noticed within 3 seconds" seenWithin 3 "was deleted or replaced"
  say "$1: noticed after $((SECONDS - gone)) s"
  sleep 8
  check "$1: the service keeps running without its database" kill -0 "$capturePid"
  freshDbAt "$db"
  check "$1: the new database is taken within 3 seconds" seenWithin 3 "is there again"
  wait "$trafficPid" 2>/dev/null || true
  sleep 3
  rx1=$(rxBytes)
  stopCapture
  local old new kernel
  old=$(bytesOf "$work/$1.old")
  new=$(bytesOf "$db")
  kernel=$((rx1 - rx0))
  say "$1: kernel $kernel bytes; old file $old + new file $new = $((old + new)); exit $status"
  check "$1: every byte is in the old file or the new one" [ "$((old + new))" = "$kernel" ]
  check "$1: the held bytes went into the new file" [ "$new" -gt 0 ]
  check "$1: the service stops cleanly" [ "$status" = 0 ]
  check "$1: the new database is intact" integrityOk
  check "$1: the new database tells which adapters are counted" \
    [ "$(sql 'SELECT count(*) FROM captureState')" -gt 0 ]
  echo "--- $1 log"
  cat "$log"
}

serviceRun deleted delete
serviceRun replaced replace

say "console host: database deleted"
db=$work/console.db
makeDb "$db"
rm -f "$log"
startCapture KavrinCapture
sleep 3
traffic 10 20 200
sleep 3
rm -f "$db"
waitExit "$capturePid" 5
check "console host ends with status 1 when its database is deleted" [ "$status" = 1 ]
check "console host says why" grep -qF "was deleted or replaced" "$log"
finish
