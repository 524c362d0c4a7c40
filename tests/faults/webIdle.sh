#!/usr/bin/env bash
# Clients that try to stall the web server, each kind in turn while a real client asks for the
# monitor's JSON every half second: every real request must be answered, and quickly.
#   idle:   IDLE connections (default 2000), half of them silent, half trickling header lines
#           every 5 seconds (slowloris);
#   linger: 80 clients (more than the connection threads) that send a request and then one
#           byte every 0.8 seconds after it;
#   ids:    /query naming one filter 1,900 times, timed beside the same query naming it once;
#   log:    20,000 connections closed without a request and 5,000 refused long parameters,
#           after which the log must still be small.
# Runs as any user on loopback: tests/faults/webIdle.sh BUILD_DIR [IDLE [SECONDS]] (about three
# minutes).
faultsAnyUser=1
source "$(dirname "$0")/lib.sh"
idle=${2:-2000}
seconds=${3:-30}
command -v curl >/dev/null || skip "curl is missing"

port=$(python3 -c "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
db=$work/kavrin.db
"$root/scripts/create-db" "$db" >/dev/null
sqlite3 "$db" "INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
               INSERT INTO config (key, value) VALUES ('web.dir', '$build/web/');
               UPDATE config SET value = $port WHERE key = 'web.port';"
# A year of hour rows for the two stock download and upload filters, for the timed queries.
sqlite3 "$db" "WITH RECURSIVE h(ts) AS (SELECT 1700000000 UNION ALL SELECT ts + 3600 FROM h
                 WHERE ts < 1700000000 + 365 * 86400)
               INSERT INTO data (ts, dr, vl, fl) SELECT ts, 3600, 1000, 1 FROM h
               UNION ALL SELECT ts, 3600, 500, 2 FROM h;"
(ulimit -n 8192 && cd "$work" && KAVRIN_DB="$db" exec "$build/webserver/KavrinWeb" >"$work/web.out" 2>&1) &
webPid=$!
pids+=($webPid)
until curl -s -o /dev/null "http://127.0.0.1:$port/summary"; do sleep 0.1; done

say "idle: $idle connections"
(ulimit -n 8192 && exec python3 - "$port" "$idle" "$((seconds + 5))" >"$work/idle.out" 2>&1) <<'PY' &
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
idlePid=$!
pids+=($idlePid)
sleep 3
probe "$seconds" "/monitor?ts=0&fl=1,2"
verdict "idle ($(head -1 "$work/idle.out"))" 2000
kill "$idlePid" 2>/dev/null || true

say "linger: 80 clients sending a byte every 0.8 s after their request"
python3 - "$port" "$((seconds + 5))" >"$work/linger.out" 2>&1 <<'PY' &
import socket, sys, threading, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
held = []
def client():
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(b"GET /summary HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            start = time.monotonic()
            while time.monotonic() < end:
                time.sleep(0.8)
                c.sendall(b"x")
        except OSError:
            held.append(time.monotonic() - start)
threads = [threading.Thread(target=client) for _ in range(80)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("held", "%.1f s at most" % max(held) if held else "for the whole run", flush=True)
PY
lingerPid=$!
pids+=($lingerPid)
sleep 3
probe "$seconds" "/monitor?ts=0&fl=1,2"
verdict "linger" 2000
wait "$lingerPid" 2>/dev/null || true
echo "linger: each client's connection $(cat "$work/linger.out")"

say "ids: one filter named 1,900 times"
many=$(python3 -c "print(','.join(['1'] * 1900))")
timeQuery() {  # timeQuery IDS: seconds for a year of days of those filters
  curl -s -o /dev/null -m 300 -w "%{time_total}" \
    "http://127.0.0.1:$port/query?from=1700000000&to=1731536000&group=2&fl=$1" || echo 300
}
once=0
repeated=0
for _ in 1 2 3; do
  once=$(awk -v a="$once" -v b="$(timeQuery 1)" 'BEGIN { print a + b }')
  repeated=$(awk -v a="$repeated" -v b="$(timeQuery "$many")" 'BEGIN { print a + b }')
done
ratio=$(awk -v a="$repeated" -v b="$once" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
echo "ids: 3 queries naming filter 1 once took ${once} s, naming it 1,900 times ${repeated} s (ratio $ratio)"
check "ids: 1,900 copies of one id cost at most three times one" awk -v r="$ratio" 'BEGIN { exit !(r <= 3) }'

logBytes=$(stat -c %s "$work/kavrin.log" 2>/dev/null || echo 0)
echo "log: $logBytes bytes after the phases above"

say "log: 20,000 connections closed without a request, then 5,000 refused 3.9 KB parameters"
python3 - "$port" <<'PY'
import socket, sys
port = int(sys.argv[1])
for i in range(20000):
    socket.create_connection(("127.0.0.1", port)).close()
value = b"x" * 3900
for i in range(5000):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /query?from=" + value + b" HTTP/1.0\r\n\r\n")
    while c.recv(65536):
        pass
    c.close()
PY
sleep 1
logBytes=$(stat -c %s "$work/kavrin.log" 2>/dev/null || echo 0)
echo "log: $logBytes bytes after the floods"
check "log: under 64 KB after the floods" [ "$logBytes" -lt 65536 ]
finish
