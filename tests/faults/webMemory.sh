#!/usr/bin/env bash
# Read-only load against a web server held to 512 MB (a memory cgroup, as its unit's MemoryMax):
# over a five-year history (bench/web-bench-db), first QUERIES clients (default 100) at once ask
# /query for every hour of all four filters, then EXPORTS clients (default 300) ask /export and
# never read. Throughout, /summary is asked every half second: the server must never be killed,
# every probe must be answered within a second, and every heavy request answered (200 or 503).
# As root: tests/faults/webMemory.sh BUILD_DIR (about a minute).
source "$(dirname "$0")/lib.sh"
queries=${QUERIES:-100}
exports=${EXPORTS:-300}
command -v curl >/dev/null || skip "curl is missing"
cleanupMore() { [ -n "${group:-}" ] && rmdir "$group" 2>/dev/null; }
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

memoryVerdict() {
  echo "$1: peak memory $(peakMb) MB"
  verdict "$1" 1000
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
probe 15 /summary
wait "$loadPid" || true
memoryVerdict "query"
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
probe 20 /summary
memoryVerdict "export ($(head -1 "$work/export.out"))"
kill "$exportPid" 2>/dev/null || true

finish
