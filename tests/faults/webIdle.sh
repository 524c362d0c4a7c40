#!/usr/bin/env bash
# Hundreds of idle connections to the web server, some of them trickling header lines to keep
# their receive going (slowloris), while a client asks for the monitor's JSON every half second:
# every real request must be answered, and quickly. Runs as any user on loopback:
# tests/faults/webIdle.sh BUILD_DIR [IDLE_CONNECTIONS [SECONDS]] (about a minute).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [IDLE [SECONDS]]}" && pwd)
idle=${2:-400}
seconds=${3:-40}
for tool in sqlite3 python3 curl; do command -v $tool >/dev/null || { echo "skipped, no $tool"; exit 77; }; done
work=$(mktemp -d /tmp/kavrin-webfault.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {
  local text=$1
  shift
  if "$@"; then echo "PASS $text"; else echo "FAIL $text"; failures=$((failures + 1)); fi
}

port=$(python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
db=$work/kavrin.db
"$root/scripts/create-db" "$db" >/dev/null
sqlite3 "$db" "INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
               INSERT INTO config (key, value) VALUES ('web.dir', '$build/web/');
               UPDATE config SET value = $port WHERE key = 'web.port';"
(ulimit -n 4096 && cd "$work" && KAVRIN_DB="$db" exec "$build/webserver/KavrinWeb" >"$work/web.out" 2>&1) &
webPid=$!
pids+=($webPid)
until curl -s -o /dev/null "http://127.0.0.1:$port/summary"; do sleep 0.1; done

# The idle side: half the connections send nothing, half send a header line every 5 seconds.
python3 - "$port" "$idle" "$((seconds + 5))" >"$work/idle.out" 2>&1 <<'PY' &
import socket, sys, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
conns = []
for i in range(count):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=5)
        if i % 2:
            c.sendall(b"GET /summary HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        conns.append(c)
    except OSError as e:
        print("connect", i, e)
print("open", len(conns), flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(5)
    for i, c in enumerate(conns):
        if i % 2:
            try:
                c.sendall(b"X-Wait: %d\r\n" % i)
            except OSError:
                pass
PY
pids+=($!)
sleep 3

asked=0
answered=0
slowest=0
end=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end" ]; do
  asked=$((asked + 1))
  out=$(curl -s -o /dev/null -m 15 -w "%{http_code} %{time_total}" "http://127.0.0.1:$port/monitor?ts=0&fl=1,2" || true)
  code=${out%% *}
  ms=$(awk -v t="${out##* }" 'BEGIN { printf "%d", t * 1000 }')
  [ "$code" = 200 ] && answered=$((answered + 1))
  [ "$ms" -gt "$slowest" ] && slowest=$ms
  sleep 0.5
done
alive=0
kill -0 "$webPid" 2>/dev/null && alive=1
echo "$idle idle connections ($(head -1 "$work/idle.out")): $answered of $asked requests answered, slowest ${slowest} ms"
check "the web server still runs" [ "$alive" = 1 ]
check "every real request is answered" [ "$answered" = "$asked" ]
check "the slowest answer takes under 2 seconds" [ "$slowest" -lt 2000 ]
[ "$failures" -eq 0 ] && { echo "webIdle.sh: all checks passed"; exit 0; }
echo "webIdle.sh: $failures check(s) failed"
exit 1
