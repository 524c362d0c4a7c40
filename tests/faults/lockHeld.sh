#!/usr/bin/env bash
# Another program holds the database's write lock for 40 seconds, longer than the 30-second busy
# timeout, while the capture counts steady traffic. The console host stops with status 1 and
# keeps the rows it wrote before; the service host logs the failure, keeps the counted bytes and
# writes them once the lock is gone, so its total equals the kernel's. Run as root:
# tests/faults/lockHeld.sh BUILD_DIR (about 2.5 minutes).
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

makePair

say "console host"
db=$work/console.db
makeDb "$db"
startCapture KavrinCapture
sleep 3
traffic 60 20 200
sleep 4
before=$(dbBytes 1)
holdLock $lockSeconds
start=$(date +%s)
waitExit "$capturePid" 50
rc=$status
took=$(($(date +%s) - start))
say "console host ended with status $rc after ${took}s of lock; $before bytes stored before it"
check "console host exits with status 1 when the lock outlasts the busy timeout" [ "$rc" = 1 ]
check "console host waits out the busy timeout before it gives up" [ "$took" -ge 29 ]
kill "$trafficPid" 2>/dev/null || true
wait "$lockPid" 2>/dev/null || true
check "console database intact" integrityOk
check "console rows written before the lock are kept" [ "$(dbBytes 1)" -ge "$before" ] 
check "console rows were written before the lock" [ "$before" -gt 0 ]

say "service host"
db=$work/service.db
makeDb "$db"
rm -f "$work/kavrin.log"
startCapture KavrinCaptureService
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
say "service host: kernel counted $kernel bytes to A, the database holds $stored; exit $rc"
check "service host keeps running while the lock is held" [ "$alive" = 1 ]
check "service host stops cleanly on SIGTERM" [ "$rc" = 0 ]
check "service host stores every byte the kernel counted" [ "$stored" = "$kernel" ]
check "service host logged the failed write" grep -q . "$work/kavrin.log"
check "service database intact" integrityOk
echo "--- service log"
cat "$work/kavrin.log" 2>/dev/null | head -5
finish
