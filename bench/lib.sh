# Helpers the bench scripts share; sourced, not run.

# A loopback port nothing listens on now.
freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a listener on the port; ends the script when none comes.
waitForPort() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0" .sh): nothing listens on port $1" >&2
  exit 1
}

# Requests that wrk gave up on are still queued at the server; the next run starts once no
# connection to the port is left.
waitIdle() { # port
  local quiet=0
  for _ in $(seq 1200); do
    if [ "$(ss -Htn "( sport = :$1 )" | grep -vc TIME-WAIT)" = 0 ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -ge 3 ] && return 0
    else
      quiet=0
    fi
    sleep 0.2
  done
}

# Median milliseconds of 200 requests one after another, each on a new connection; the floor
# is the alert totals as one query of the stored day totals over a fresh connection.
latency() { # port path|floor database
  python3 - "$1" "$2" "$3" <<'PY'
import socket, sqlite3, statistics, sys, time
port, path, db = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def ask():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
    answer = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        answer += data
    s.close()
    if not answer.startswith(b"HTTP/1.0 200"):
        raise SystemExit("latency: %s answered %r" % (path, answer[:60]))
def floor():
    c = sqlite3.connect(db)
    c.execute("SELECT fl, SUM(vl) FROM dataTotal WHERE span = 86400 AND fl IN (1, 2, 3) AND "
              "ts > ? AND ts <= ? GROUP BY fl",
              (int(time.time()) - 30 * 86400, int(time.time()))).fetchall()
    c.close()
run = floor if path == "floor" else ask
times = []
for _ in range(200):
    start = time.perf_counter()
    run()
    times.append((time.perf_counter() - start) * 1000)
print("%.3f" % statistics.median(times))
PY
}
