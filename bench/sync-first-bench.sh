#!/usr/bin/env bash
# First-sync benchmark on loopback: krsync pulling a peer's five years (hour rows for five
# years, minute rows for the week after them, second rows for the last hour, four filters, as
# bench/sync-bench.sh makes it) into an empty database, against the floor of the same rows put
# into such a database (stored totals and their triggers included) with one INSERT ... SELECT
# from the peer's file; then an idle sync (nothing new), and PEERS copies of the peer (default
# 20) synced in one run side by side, against the slowest of the first SINGLES of them (default
# 3) synced alone.
# Given two build directories, each measure runs for both, interleaved, ROUNDS times (default
# 3); it prints the minimum and median of each and the load average before and after. A build
# whose krsync takes no port per host syncs the peers one run after another.
# Usage: bench/sync-first-bench.sh BUILD_DIR [OTHER_BUILD_DIR]   (needs sqlite3, python3)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
builds=("$@")
[ ${#builds[@]} -ge 1 ] || { echo "usage: $0 BUILD_DIR [OTHER_BUILD_DIR]" >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
PEERS=${PEERS:-20}
SINGLES=${SINGLES:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "min %d ms, median %d ms", v[1], v[int((NR+1)/2)]}'; }

now=$(date +%s)
peer=$work/peer.db
"$root/scripts/create-db" "$peer"
secStart=$((now - 3600))
minEnd=$((secStart / 60 * 60))
hourEnd=$(((minEnd - 7 * 86400) / 3600 * 3600))
sqlite3 -batch -bail "$peer" <<SQL
BEGIN;
CREATE TEMP TABLE f (fl);
INSERT INTO f VALUES (1), (2), (3), (4);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3599)
INSERT INTO data SELECT $now - i, 1, abs(random()) % 200000, fl FROM n, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7 * 1440 - 1)
INSERT INTO data SELECT $minEnd - 60 * i, 60, abs(random()) % 12000000, fl FROM n, f;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5 * 8760 - 1)
INSERT INTO data SELECT $hourEnd - 3600 * i, 3600, abs(random()) % 720000000, fl FROM n, f;
COMMIT;
SQL

# The peers: PEERS web servers of the first build over copies of the peer file (what they
# answer does not depend on the build that measures krsync).
ports=()
for p in $(seq "$PEERS"); do
  cp "$peer" "$work/peer$p.db"
  port=$(freePort)
  sqlite3 "$work/peer$p.db" "UPDATE config SET value=$port WHERE key='web.port';
    INSERT INTO config VALUES ('cap.logpath', '$work/web$p.log');"
  KAVRIN_DB=$work/peer$p.db "${builds[0]}/webserver/KavrinWeb" >/dev/null 2>&1 &
  pids+=($!)
  ports+=("$port")
done
for port in "${ports[@]}"; do waitForPort "$port"; done

# A fresh local file per build with its stored totals made (by a krsync run that finds no
# peer), copied for every measure.
closed=$(freePort)
for i in "${!builds[@]}"; do
  "$root/scripts/create-db" "$work/empty$i.db"
  KAVRIN_DB=$work/empty$i.db "${builds[$i]}/krsync/krsync" -p "$closed" 127.0.0.1 >/dev/null || true
done

# All the peers: in one run side by side where krsync takes a port per host, else (a build from
# before) one run per peer, one after another.
fleetSync() {
  if KAVRIN_DB=$work/local.db "$1/krsync/krsync" -h | grep -q -- '-j <count>'; then
    local hosts=()
    for port in "${ports[@]}"; do hosts+=("127.0.0.1:$port"); done
    KAVRIN_DB=$work/local.db "$1/krsync/krsync" -j "$PEERS" "${hosts[@]}" >"$work/out" ||
      { cat "$work/out"; exit 1; }
  else
    for port in "${ports[@]}"; do
      KAVRIN_DB=$work/local.db "$1/krsync/krsync" -a "127.0.0.1:$port" -p "$port" 127.0.0.1 \
        >"$work/out" || { cat "$work/out" "$work"/web*.log; exit 1; }
    done
  fi
}

declare -A t
echo "load average before: $(cat /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    cp "$work/empty$i.db" "$work/local.db"
    start=$(date +%s%N)
    KAVRIN_DB=$work/local.db "$b/krsync/krsync" -a peer -p "${ports[0]}" 127.0.0.1 >"$work/out" ||
      { cat "$work/out"; exit 1; }
    t[first$i]+="$(ms "$start") "
    start=$(date +%s%N)
    KAVRIN_DB=$work/local.db "$b/krsync/krsync" -a peer -p "${ports[0]}" 127.0.0.1 >"$work/out" ||
      { cat "$work/out"; exit 1; }
    t[idle$i]+="$(ms "$start") "
    cp "$work/empty$i.db" "$work/floor.db"
    start=$(date +%s%N)
    sqlite3 -batch -bail "$work/floor.db" "ATTACH '$peer' AS peer; BEGIN IMMEDIATE;
      INSERT INTO data (ts, dr, vl, fl) SELECT ts, dr, vl, fl FROM peer.data; COMMIT;"
    t[floor$i]+="$(ms "$start") "
    # A few peers alone, then all of them in one run side by side.
    slowest=0
    for port in "${ports[@]:0:$SINGLES}"; do
      cp "$work/empty$i.db" "$work/local.db"
      start=$(date +%s%N)
      KAVRIN_DB=$work/local.db "$b/krsync/krsync" -a "peer$port" -p "$port" 127.0.0.1 >"$work/out" || true
      took=$(ms "$start")
      [ "$took" -gt "$slowest" ] && slowest=$took
    done
    t[slowest$i]+="$slowest "
    cp "$work/empty$i.db" "$work/local.db"
    start=$(date +%s%N)
    fleetSync "$b"
    t[fleet$i]+="$(ms "$start") "
    start=$(date +%s%N)
    fleetSync "$b"
    t[fleetIdle$i]+="$(ms "$start") "
  done
done
echo "load average after: $(cat /proc/loadavg)"
echo "peer: $(sqlite3 "$peer" 'SELECT COUNT(*) FROM data') rows, $(stat -c %s "$peer") bytes"
for i in "${!builds[@]}"; do
  echo "build $i (${builds[$i]}), $ROUNDS rounds:"
  echo "  first sync of the peer:          $(stats ${t[first$i]})"
  echo "  its rows by one INSERT...SELECT: $(stats ${t[floor$i]})"
  echo "  idle sync:                       $(stats ${t[idle$i]})"
  echo "  slowest of $SINGLES peers alone:        $(stats ${t[slowest$i]})"
  echo "  $PEERS peers in one round:           $(stats ${t[fleet$i]})"
  echo "  $PEERS peers idle:                   $(stats ${t[fleetIdle$i]})"
done
