#!/usr/bin/env bash
# Read-only load against a web server held to 512 MB (a memory cgroup, as its unit's MemoryMax):
# over a five-year history (bench/web-bench-db), first QUERIES clients (default 100) at once ask
# /query for every hour of all four filters, then EXPORTS clients (default 300) ask /export and
# never read. Throughout, /summary is asked every half second: the server must never be killed,
# every probe must be answered within a second, and every heavy request answered (200 or 503).
# As root: tests/faults/webMemory.sh BUILD_DIR (about a minute).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
queries=${QUERIES:-100}
exports=${EXPORTS:-300}
skip() {
  echo "$(basename "$0"): skipped, $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in sqlite3 python3 curl; do command -v $tool >/dev/null || skip "$tool is missing"; done
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  group=/sys/fs/cgroup/kavrin-webmem-$$
  mkdir "$group"
  echo 512M >"$group/memory.max"
  echo 0 >"$group/memory.swap.max" 2>/dev/null || true
elif [ -d /sys/fs/cgroup/memory ]; then
  group=/sys/fs/cgroup/memory/kavrin-webmem-$$
  mkdir "$group"
  echo 512M >"$group/memory.limit_in_bytes"
  echo 512M >"$group/memory.memsw.limit_in_bytes" 2>/dev/null || true
else
  skip "no memory cgroup"
fi
work=$(mktemp -d /tmp/kavrin-webmem.XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rmdir "$group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {
  local text=$1
  shift
  if "$@"; then echo "PASS $text"; else echo "FAIL $text"; failures=$((failures + 1)); fi
}
say() { echo "[$(date +%H:%M:%S)] $*"; }

"$root/bench/web-bench-db" "$work/kavrin.db" "$(date +%s)" >/dev/null
port=$(python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
sqlite3 "$work/kavrin.db" "UPDATE config SET value = $port WHERE key = 'web.port';
  INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
  INSERT INTO config (key, value) VALUES ('web.dir', '$build/web/');"
(echo $BASHPID >"$group/cgroup.procs" && cd "$work" &&
  KAVRIN_DB="$work/kavrin.db" exec "$build/webserver/KavrinWeb" >"$work/web.out" 2>&1) &
webPid=$!
pids+=($webPid)
until curl -s -o /dev/null "http://127.0.0.1:$port/summary"; do sleep 0.1; done

# probe SECONDS: asks /summary every half second; sets asked, answered and slowest (ms).
probe() {
  asked=0
  answered=0
  slowest=0
  local end=$(($(date +%s) + $1)) out code ms
  while [ "$(date +%s)" -lt "$end" ]; do
    asked=$((asked + 1))
    out=$(curl -s -o /dev/null -m 15 -w "%{http_code} %{time_total}" "http://127.0.0.1:$port/summary" || true)
    code=${out%% *}
    ms=$(awk -v t="${out##* }" 'BEGIN { printf "%d", t * 1000 }')
    [ "$code" = 200 ] && answered=$((answered + 1))
    [ "$ms" -gt "$slowest" ] && slowest=$ms
    sleep 0.5
  done
}
verdict() {
  echo "$1: $answered of $asked probes answered, slowest ${slowest} ms; peak memory $(peakMb) MB"
  check "$1: the web server still runs" kill -0 "$webPid"
  check "$1: every probe is answered" [ "$answered" = "$asked" ]
  check "$1: the slowest probe takes under a second" [ "$slowest" -lt 1000 ]
}
peakMb() {
  local file=$group/memory.peak
  [ -f "$file" ] || file=$group/memory.max_usage_in_bytes
  [ -f "$file" ] && echo $(($(cat "$file") / 1048576)) || echo "?"
}

say "query: $queries clients at once ask every hour of five years of four filters"
query="/query?from=0&to=2147483647&group=1&fl=1,2,3,4"
(for i in $(seq "$queries"); do
  curl -s -o /dev/null -m 120 -w "%{http_code}\n" "http://127.0.0.1:$port$query" &
done
wait) >"$work/query.codes" &
loadPid=$!
pids+=($loadPid)
probe 15
wait "$loadPid" || true
verdict "query"
echo "query: statuses $(sort "$work/query.codes" | uniq -c | tr -s ' ' | paste -sd,)"
check "query: every query is answered 200 or 503" \
  [ "$(grep -cE '^(200|503)$' "$work/query.codes")" = "$queries" ]

say "export: $exports clients ask /export and never read"
python3 - "$port" "$exports" 25 >"$work/export.out" 2>&1 <<'PY' &
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
conns = []
for i in range(count):
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.connect(("127.0.0.1", port))
    c.sendall(b"GET /export HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(c)
print("open", len(conns), flush=True)
time.sleep(seconds)
PY
exportPid=$!
pids+=($exportPid)
sleep 2
probe 20
verdict "export ($(head -1 "$work/export.out"))"
kill "$exportPid" 2>/dev/null || true

[ "$failures" -eq 0 ] && { echo "webMemory.sh: all checks passed"; exit 0; }
echo "webMemory.sh: $failures check(s) failed"
exit 1
