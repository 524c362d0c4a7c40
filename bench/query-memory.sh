#!/usr/bin/env bash
# Peak memory of the web server under concurrent full-range queries: KavrinWeb over a five-year
# database (web-bench-db), CLIENTS clients at once asking /query for every hour of all four
# filters (JSON, then CSV), ROUNDS times; prints the answers' size and the server's peak
# resident set (VmHWM). To compare two builds' answers, give both the same database in DB (its
# values are random; a copy is served) and keep the answers in OUT_DIR.
# Usage: bench/query-memory.sh [KAVRIN_WEB]
#   (environment: CLIENTS, default 32; ROUNDS, default 3; DB; OUT_DIR; HEAVY_READS, the
#   web.heavy_reads to set, so that the cost of each query shows without the limit)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
web=${1:-$root/build/webserver/KavrinWeb}
clients=${CLIENTS:-32}
rounds=${ROUNDS:-3}
for tool in sqlite3 python3 curl; do command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 2; }; done
work=$(mktemp -d /tmp/kavrin-querymem.XXXXXX)
webPid=
cleanup() {
  [ -n "$webPid" ] && kill "$webPid" 2>/dev/null && wait "$webPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
now=1798761600  # a fixed clock, so two builds answer alike
if [ -n "${DB:-}" ]; then
  cp "$DB" "$work/kavrin.db"
else
  "$root/bench/web-bench-db" "$work/kavrin.db" "$now" >/dev/null
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sqlite3 "$work/kavrin.db" "UPDATE config SET value=$port WHERE key='web.port';
  INSERT INTO config VALUES ('cap.logpath', '$work/web.log');"
if [ -n "${HEAVY_READS:-}" ]; then
  sqlite3 "$work/kavrin.db" "DELETE FROM config WHERE key='web.heavy_reads';
    INSERT INTO config VALUES ('web.heavy_reads', $HEAVY_READS);"
fi
KAVRIN_DB=$work/kavrin.db "$web" >"$work/web.out" 2>&1 &
webPid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/summary"; do sleep 0.1; done
base=$(awk '/VmRSS/ {print $2}' "/proc/$webPid/status")
query="/query?from=0&to=2147483647&group=1&fl=1,2,3,4"
for kind in json csv; do
  target=$query
  [ "$kind" = csv ] && target="$query&csv=1"
  for _ in $(seq "$rounds"); do
    for i in $(seq "$clients"); do
      curl -s -o "$work/$kind-$i" -w "%{http_code}\n" "http://127.0.0.1:$port$target" >>"$work/codes" &
    done
    wait $(jobs -p | grep -v "^$webPid$") 2>/dev/null || true
  done
  [ -n "${OUT_DIR:-}" ] && cp "$work/$kind-1" "$OUT_DIR/query.$kind"
  echo "$kind: $(stat -c %s "$work/$kind-1") bytes an answer"
done
echo "statuses: $(sort "$work/codes" | uniq -c | tr -s ' ' | paste -sd,)"
echo "$clients clients at once: RSS at rest ${base} kB, peak $(awk '/VmHWM/ {print $2}' "/proc/$webPid/status") kB"
