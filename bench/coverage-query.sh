#!/usr/bin/env bash
# What the coverage of each interval costs a /query: a year by hours (8760 intervals) of one
# filter, whose host recorded every hour as seen, asked of two KavrinWeb builds in turn, several
# rounds, on a database made by the installer step. Prints the seconds of each build per round and
# the ratio.
# Usage: bench/coverage-query.sh BASELINE_KAVRINWEB KAVRINWEB [ROUNDS] [REQUESTS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
baseline=$1
measured=$2
rounds=${3:-3}
requests=${4:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/kavrin.db
"$root/scripts/create-db" "$db" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
year_start=1767225600  # 2026-01-01 UTC
year_end=1798761600
sqlite3 "$db" "
  UPDATE config SET value=$port WHERE key='web.port';
  INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
  INSERT INTO filter (id, desc, name, expr) VALUES (5, 'Seconds counted', 'coverage', '{seen}');
  WITH RECURSIVE s(t) AS (SELECT $year_start UNION ALL SELECT t + 3600 FROM s WHERE t < $year_end)
  INSERT INTO data SELECT t, 3600, 123456, 1 FROM s UNION ALL SELECT t, 3600, 3600 - t % 7, 5 FROM s;"
url="http://127.0.0.1:$port/query?from=$year_start&to=$((year_end - 86400))&group=1&fl=1"

# Seconds that the given build takes for the requests, after one request to warm up.
timeRequests() {
  KAVRIN_DB=$db "$1" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/config" && break; sleep 0.1; done
  curl -s -o /dev/null "$url"
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$requests"); do curl -s -o /dev/null "$url"; done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  python3 -c "print(($end - $start) / 1e9)"
}

for round in $(seq "$rounds"); do
  base=$(timeRequests "$baseline")
  new=$(timeRequests "$measured")
  printf 'round %d: baseline %.3f s, measured %.3f s, ratio %.2f\n' "$round" "$base" "$new" \
    "$(python3 -c "print($new / $base)")"
done
