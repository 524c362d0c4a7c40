#!/usr/bin/env bash
# kill -9 of the capture while it compresses a large backlog: after every kill the database is
# intact, the backlog's totals are unchanged, and every second written before the kill is still
# there; a last run finishes the compression left by the last kill with the same totals. Needs root:
# tests/faults/killCompress.sh BUILD_DIR (about a minute).
source "$(dirname "$0")/lib.sh"
backlogRows=${BACKLOG_ROWS:-150000}

makePair
db=$work/kavrin.db
makeDb "$db"
traffic 600 20 200

say "a few seconds of live rows"
startCapture KavrinCapture
sleep 6
stopCapture
live=$(dbBytes 1)
check "live rows were written" [ "$live" -gt 0 ]

# Second rows of the two Internet filters, which the private test traffic never matches, ten
# days old and older: the first stage makes minutes of them, the second hours.
now=$(date +%s)
sql "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $backlogRows - 1)
     INSERT INTO data (ts, dr, vl, fl) SELECT $now - 864000 - 2 * i, 1, 1 + i % 977, 3 + i % 2 FROM n"
totals() { sql "SELECT fl, sum(vl) FROM data WHERE fl IN (3, 4) GROUP BY fl" | tr '\n' ' '; }
backlog=$(totals)
say "backlog of $backlogRows second rows: $backlog"

# How long a whole compression takes, measured on a copy. Each kill below starts from this
# same backlog, so that it lands at its share of one whole compression: the compressor commits
# as it goes, and a run after earlier kills would have less left to do.
sql "PRAGMA wal_checkpoint(TRUNCATE)" >/dev/null
cp "$db" "$work/backlog.db"
cp "$db" "$work/copy.db"
start=$(date +%s%N)
ip netns exec "$nsA" env KAVRIN_DB="$work/copy.db" "$build/capture/KavrinCapture" >/dev/null 2>&1 &
copyPid=$!
pids+=($copyPid)
until [ "$(sqlite3 -cmd '.timeout 60000' "$work/copy.db" \
  "SELECT count(*) FROM data WHERE fl IN (3, 4) AND dr < 3600")" = 0 ]; do
  sleep 0.05
done
compressMs=$((($(date +%s%N) - start) / 1000000))
kill -TERM "$copyPid"
say "a whole compression takes about ${compressMs} ms after start"

during=0
for percent in 5 15 25 35 45 55 65 75 85 95; do
  rm -f "$db-wal" "$db-shm"
  cp "$work/backlog.db" "$db"
  startCapture KavrinCapture
  sleep "$(awk -v ms=$compressMs -v p=$percent 'BEGIN { printf "%.3f", ms * p / 100000 }')"
  seen=$(dbBytes 1)
  kill -KILL "$capturePid"
  wait "$capturePid" 2>/dev/null || true
  left=$(sql "SELECT count(*) FROM data WHERE fl IN (3, 4) AND dr < 3600")
  [ "$left" -gt 0 ] && during=$((during + 1))
  check "kill at ${percent}%: database intact" integrityOk
  check "kill at ${percent}%: backlog totals unchanged" [ "$(totals)" = "$backlog" ]
  check "kill at ${percent}%: seconds written before the kill kept" [ "$(dbBytes 1)" -ge "$seen" ]
done
say "$during of 10 kills landed before the compression had committed all of its work"
check "most kills landed during the compression" [ "$during" -ge 5 ]

startCapture KavrinCapture
until [ "$(sql "SELECT count(*) FROM data WHERE fl IN (3, 4) AND dr < 3600")" = 0 ]; do sleep 0.2; done
# A signal during set-up ends the program the default way; the handlers come after the devices.
sleep 3
before=$(dbBytes 1)
stopCapture
check "last run compresses the whole backlog with unchanged totals" [ "$(totals)" = "$backlog" ]
check "last run stops cleanly" [ "$status" = 0 ]
check "database intact at the end" integrityOk
check "live rows all kept" [ "$(dbBytes 1)" -ge "$before" ]
say "rows now: $(sql 'SELECT dr, count(*) FROM data GROUP BY dr' | tr '\n' ' ')"
finish
