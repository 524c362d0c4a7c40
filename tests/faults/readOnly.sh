#!/usr/bin/env bash
# The database's files, the shared-memory index among them, become unwritable (immutable, which
# binds root too) for 20 seconds while the capture counts steady traffic, then writable again. The console host stops with status 1;
# the service host keeps the counted bytes and writes them once the files are writable, so its
# total equals the kernel's. Needs root and a file system with the immutable attribute:
# tests/faults/readOnly.sh BUILD_DIR (about a minute).
source "$(dirname "$0")/lib.sh"
command -v chattr >/dev/null || skip "chattr is missing"
touch "$work/probe" && chattr +i "$work/probe" 2>/dev/null || skip "no immutable files here"
chattr -i "$work/probe"

# freeze +i|-i: the database, its write-ahead log and the log's index. The index is mapped into
# memory, where a store into a page of a file that became unwritable ends the program with
# SIGBUS: the capture must see that the files cannot be written before it touches them.
freeze() { chattr "$1" "$db" "$db-wal" "$db-shm" 2>/dev/null || true; }

makePair

say "console host"
db=$work/console.db
makeDb "$db"
startCapture KavrinCapture
sleep 3
traffic 30 20 200
sleep 4
before=$(dbBytes 1)
freeze +i
waitExit "$capturePid" 20
rc=$status
freeze -i
kill "$trafficPid" 2>/dev/null || true
say "console host ended with status $rc; $before bytes stored before"
check "console host exits with status 1 when the database cannot be written" [ "$rc" = 1 ]
check "console database intact" integrityOk
check "console rows written before are kept" [ "$(dbBytes 1)" -ge "$before" ]

say "service host"
db=$work/service.db
makeDb "$db"
rm -f "$work/kavrin.log"
startCapture KavrinCaptureService
sleep 3
rx0=$(rxBytes)
traffic 35 20 200
sleep 5
freeze +i
sleep 20
alive=0
kill -0 "$capturePid" 2>/dev/null && alive=1
frozenRows=$(sql "SELECT count(*) FROM data")
freeze -i
wait "$trafficPid" 2>/dev/null || true
sleep 4
rx1=$(rxBytes)
stopCapture
rc=$status
stored=$(dbBytes 1)
kernel=$((rx1 - rx0))
say "service host: kernel counted $kernel bytes to A, the database holds $stored; exit $rc"
check "service host keeps running while the database is read-only" [ "$alive" = 1 ]
check "service host stops cleanly on SIGTERM" [ "$rc" = 0 ]
check "service host stores every byte the kernel counted" [ "$stored" = "$kernel" ]
check "service host said that the file cannot be written" \
  grep -qF "cannot be written" "$work/kavrin.log"
check "service host said that it can be written again" \
  grep -qF "can be written again" "$work/kavrin.log"
check "service database intact" integrityOk
say "service host stopped while the files cannot be written"
db=$work/stopped.db
makeDb "$db"
startCapture KavrinCaptureService
sleep 3
freeze +i
sleep 3
stopCapture
rc=$status
freeze -i
check "service host stops cleanly while the database cannot be written" [ "$rc" = 0 ]
check "stopped service database intact" integrityOk
db=$work/service.db

echo "--- service log ($frozenRows rows while read-only)"
head -5 "$work/kavrin.log" 2>/dev/null
finish
