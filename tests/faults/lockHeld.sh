#!/usr/bin/env bash
# Another program holds the database's write lock for 40 seconds, longer than the 30-second busy
# timeout, while the capture counts steady traffic. Both hosts keep running, hold their counts in
# memory meanwhile, say once that they wait and once that they are done, and then store every
# byte the kernel counted. Run as root: tests/faults/lockHeld.sh BUILD_DIR (about 2.5 minutes).
source "$(dirname "$0")/lib.sh"
lockSeconds=40

# holdLock SECONDS: a writer that takes the write lock and sits on it.
holdLock() {
  python3 -c "
import sqlite3, time
c = sqlite3.connect('$db', isolation_level=None)
c.execute('BEGIN IMMEDIATE')
time.sleep($1)
c.execute('ROLLBACK')
" &
  lockPid=$!
  pids+=($lockPid)
}

# lockedRun PROGRAM NAME: counts through a held lock and checks that nothing was lost.
lockedRun() {
  db=$work/$2.db
  makeDb "$db"
  rm -f "$work/kavrin.log"
  startCapture "$1"
  sleep 3
  rx0=$(rxBytes)
  traffic 55 20 200
  sleep 5
  holdLock $lockSeconds
  sleep $((lockSeconds - 5))
  alive=0
  kill -0 "$capturePid" 2>/dev/null && alive=1
  wait "$lockPid" 2>/dev/null || true
  wait "$trafficPid" 2>/dev/null || true
  sleep 4
  rx1=$(rxBytes)
  stopCapture
  rc=$status
  stored=$(dbBytes 1)
  kernel=$((rx1 - rx0))
  say "$2 host: kernel counted $kernel bytes to A, the database holds $stored; exit $rc"
  check "$2 host keeps running while the lock is held" [ "$alive" = 1 ]
  check "$2 host stops cleanly" [ "$rc" = 0 ]
  check "$2 host stores every byte the kernel counted" [ "$stored" = "$kernel" ]
  check "$2 host said once that it waits" [ "$(grep -c 'The database is busy' "$work/kavrin.log")" = 1 ]
  check "$2 host said once that it is done" [ "$(grep -c 'can be written again' "$work/kavrin.log")" = 1 ]
  check "$2 database intact" integrityOk
}

makePair
say "console host"
lockedRun KavrinCapture console
say "service host"
lockedRun KavrinCaptureService service
echo "--- service log"
cat "$work/kavrin.log" 2>/dev/null | head -5
finish
