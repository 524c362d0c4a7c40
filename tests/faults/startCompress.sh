#!/usr/bin/env bash
# The capture starts on a database with a large compression backlog (400,000 second rows of the
# two Internet filters, which the private test traffic never matches) beside a year of hour
# rows, with steady traffic from the first second. It counts from its start, as it does on a
# database without backlog: the bytes it stores are compared with the kernel's counter in both
# runs. Meanwhile another program takes the write lock again and again: its longest wait tells
# the longest time the compressor held the lock. Then the capture is killed every few seconds
# during the compression: every run counts its traffic and the backlog shrinks from run to run.
# Needs root: tests/faults/startCompress.sh BUILD_DIR (about two minutes).
source "$(dirname "$0")/lib.sh"
backlogRows=${BACKLOG_ROWS:-400000}
runSeconds=30

makePair

# withBacklog PATH: a new database with a year of hour rows and then the second-row backlog,
# all older than the keep limits.
withBacklog() {
  makeDb "$1"
  local now
  now=$(date +%s)
  sqlite3 "$1" "
    WITH RECURSIVE h(t) AS (SELECT ($now / 3600 - 8760 - 200) * 3600 UNION ALL
                            SELECT t + 3600 FROM h WHERE t < ($now / 3600 - 200) * 3600),
                   f(fl) AS (VALUES (1), (2), (3), (4))
    INSERT INTO data (ts, dr, vl, fl) SELECT t, 3600, 7000000, fl FROM h, f;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $backlogRows - 1)
    INSERT INTO data (ts, dr, vl, fl)
      SELECT ($now / 3600 - 150) * 3600 + i / 2, 1, 1 + i % 977, 3 + i % 2 FROM n;"
}
backlogTotals() { sql "SELECT fl, sum(vl) FROM data WHERE fl IN (3, 4) GROUP BY fl" | tr '\n' ' '; }
backlogLeft() { sql "SELECT count(*) FROM data WHERE fl IN (3, 4) AND dr = 1"; }

# lockProbe SECONDS OUT: takes and releases the write lock every 50 ms; writes the longest wait
# in milliseconds to OUT.
lockProbe() {
  python3 -c "
import sqlite3, time
c = sqlite3.connect('$db', timeout=60, isolation_level=None)
longest, end = 0.0, time.monotonic() + $1
while time.monotonic() < end:
    start = time.monotonic()
    c.execute('BEGIN IMMEDIATE')
    longest = max(longest, time.monotonic() - start)
    c.execute('COMMIT')
    time.sleep(0.05)
open('$2', 'w').write('%d' % (longest * 1000))
" &
  probePid=$!
  pids+=($probePid)
}

# countedRun: a run of the console host with traffic from its start; sets stored and kernel.
countedRun() {
  local old
  old=$(dbBytes 1)
  rx0=$(rxBytes)
  startCapture KavrinCapture
  traffic $runSeconds 50 400
  lockProbe $runSeconds "$work/longest"
  wait "$trafficPid" 2>/dev/null || true
  wait "$probePid" 2>/dev/null || true
  sleep 2
  stopCapture
  rx1=$(rxBytes)
  stored=$(($(dbBytes 1) - old))
  kernel=$((rx1 - rx0))
}
percentOf() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b ? 100 * a / b : 0 }'; }

say "control: no backlog"
db=$work/control.db
makeDb "$db"
countedRun
controlPercent=$(percentOf "$stored" "$kernel")
controlLongest=$(cat "$work/longest")
say "control stored $stored of $kernel bytes ($controlPercent %); longest lock wait ${controlLongest} ms"

say "backlog of $backlogRows second rows beside a year of hour rows"
db=$work/backlog.db
withBacklog "$db"
before=$(backlogTotals)
countedRun
percent=$(percentOf "$stored" "$kernel")
longest=$(cat "$work/longest")
say "backlog run stored $stored of $kernel bytes ($percent %); longest lock wait ${longest} ms;" \
  "$(backlogLeft) backlog rows left"
check "the capture counts from its start despite the backlog" \
  awk -v p="$percent" -v c="$controlPercent" 'BEGIN { exit !(p >= 97 && p >= c - 2) }'
check "the compressor never holds the write lock for a second" [ "$longest" -lt 1000 ]
check "the backlog is compressed within the run" [ "$(backlogLeft)" = 0 ]
check "the backlog's totals are unchanged" [ "$(backlogTotals)" = "$before" ]
check "database intact" integrityOk

say "killed every 2.5 seconds during the compression"
db=$work/killed.db
withBacklog "$db"
before=$(backlogTotals)
traffic 60 50 400
counted=0
shrank=0
left=$(backlogLeft)
for run in 1 2 3 4 5 6; do
  seen=$(dbBytes 1)
  startCapture KavrinCapture
  sleep 2.5
  kill -KILL "$capturePid"
  wait "$capturePid" 2>/dev/null || true
  [ "$(dbBytes 1)" -gt "$seen" ] && counted=$((counted + 1))
  now=$(backlogLeft)
  [ "$now" -lt "$left" ] && shrank=$((shrank + 1))
  say "run $run: $(dbBytes 1) bytes stored, $now backlog rows left"
  left=$now
  [ "$left" = 0 ] && break
done
kill "$trafficPid" 2>/dev/null || true
check "every killed run stored its traffic" [ "$counted" = "$run" ]
check "every killed run kept the compression it had done" [ "$shrank" = "$run" ]
check "the backlog's totals are unchanged after the kills" [ "$(backlogTotals)" = "$before" ]
check "database intact after the kills" integrityOk
finish
