#!/usr/bin/env bash
# krsync against a stand-in peer on loopback that misbehaves: it cuts its answer mid-body or
# between its filter lines, declares a length its body does not have, resets the connection,
# sends garbage, samples no capture could write, an endless body, its answer a byte at a time,
# twenty thousand filters, or never answers. Each refused run must end with status 1 within its
# time limit, with krsync's peak memory near that of a good sync, and leave the local database
# exactly as it was; an answer of an earlier version cut between two filter lines must keep the
# filters it leaves out. A well-behaved answer then still syncs.
# Runs as any user: tests/faults/syncPeer.sh BUILD_DIR (about a minute).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
for tool in sqlite3 python3 /usr/bin/time; do command -v $tool >/dev/null || { echo "skipped, no $tool"; exit 77; }; done
work=$(mktemp -d /tmp/kavrin-syncfault.XXXXXX)
peerPid=
cleanup() {
  [ -n "$peerPid" ] && kill "$peerPid" 2>/dev/null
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

db=$work/kavrin.db
"$root/scripts/create-db" "$db" >/dev/null
# Four filters of the peer with a hundred hour rows each, and a limit on the time of one sync.
sqlite3 "$db" "INSERT INTO config (key, value) VALUES ('cap.logpath', '$work/kavrin.log');
               INSERT INTO config (key, value) VALUES ('krsync.max_seconds', 20);
               INSERT INTO filter (desc, name, expr, host) VALUES ('All Downloads', 'dl', 'dst', 'peer'),
                 ('All Uploads', 'ul', 'src', 'peer'), ('Internet Downloads', 'idl', 'dst', 'peer'),
                 ('Internet Uploads', 'iul', 'src', 'peer');
               WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100)
                 INSERT INTO data SELECT 1764000000 + 3600 * i, 3600, 1000, id FROM filter, n WHERE host = 'peer';"
# The tables the installer makes, whole; the stored totals, which the first krsync run adds and
# which follow the data rows, are left out.
state() {
  local table
  for table in config data filter alert interval alert_interval; do sqlite3 "$db" ".dump $table"; done |
    md5sum | cut -d' ' -f1
}
peerRows() { sqlite3 "$db" "SELECT count(*) FROM data d JOIN filter f ON d.fl = f.id WHERE f.host = 'peer'"; }

# The peer answers one connection at a time as its mode says; it listens on a free port that it
# writes to $work/port.
cat >"$work/peer.py" <<'PY'
import random, re, socket, sys, time
mode, portFile = sys.argv[1], sys.argv[2]
status = b"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.fenwork.kavrin-sync\r\n"
filters = (b"filter:1,dl,All Downloads,dst host {adapter}\r\nfilter:2,ul,All Uploads,src host {adapter}\r\n"
           b"filter:3,idl,Internet Downloads,dst\r\nfilter:4,iul,Internet Uploads,src\r\n")
def sized(body, length=None):
    return status + b"Content-Length: %d\r\n\r\n" % (len(body) if length is None else length) + body
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(4)
open(portFile, "w").write(str(server.getsockname()[1]))
while True:
    conn, _ = server.accept()
    asked = int(re.search(rb"ts=(-?\d+)", conn.recv(4096)).group(1))
    # As a web server answers: the samples that end after the time asked for; a misbehaving
    # peer has new ones.
    base = 1767000000 if mode == "good" or asked < 1767000000 else asked + 1
    rows = b"".join(b"%d,1,%d,%d\r\n" % (base + i, 100 + i, 1 + i % 4) for i in range(5000)
                    if base + i > asked)
    head = status + b"\r\n" + filters
    try:
        if mode == "good":
            conn.sendall(sized(filters + rows))
        elif mode == "cut":
            body = head + rows
            conn.sendall(body[: len(body) // 2 + 7])
        elif mode == "cutAfterHeaders":
            conn.sendall(status + b"\r\n")
        elif mode == "cutFilterLines":
            conn.sendall(head[: head.index(b"filter:3")])
        elif mode == "shortOfLength":
            conn.sendall(sized(filters + rows, 100000000))
        elif mode == "shortOf2GB":
            conn.sendall(sized(filters + rows, 2147483648))
        elif mode == "longerThanLength":
            conn.sendall(sized(filters + rows, len(filters) + 1000))
        elif mode == "reset":
            conn.sendall(head + rows[:40000])
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif mode == "garbage":
            rnd = random.Random(11)
            conn.sendall(bytes(rnd.randrange(256) for _ in range(20000)))
        elif mode == "garbageBody":
            rnd = random.Random(12)
            conn.sendall(head + rows[:19] + bytes(rnd.randrange(256) for _ in range(5000)))
        elif mode.startswith("row:"):
            conn.sendall(sized(filters + rows[:2000] + mode[4:].encode() + b"\r\n"))
        elif mode == "endless":
            conn.sendall(head)
            chunk = b"".join(b"%d,1,5,%d\r\n" % (asked + 1 + i, 1 + i % 4) for i in range(50000))
            while True:
                conn.sendall(chunk)
        elif mode == "trickle":
            for byte in sized(filters + rows):
                conn.sendall(bytes([byte]))
                time.sleep(0.05)
        elif mode == "manyFilters":
            conn.sendall(head + b"".join(b"filter:%d,f%d,F,ip\r\n" % (i, i) for i in range(5, 20005)) + rows)
        elif mode == "silent":
            time.sleep(120)
    except OSError:
        pass
    conn.close()
PY

# runSync MODE: krsync against a peer in that mode; sets rc, took (milliseconds) and peak (KB).
runSync() {
  rm -f "$work/port"
  python3 "$work/peer.py" "$1" "$work/port" &
  peerPid=$!
  until [ -s "$work/port" ]; do sleep 0.05; done
  local start=$(date +%s%N)
  rc=0
  (cd "$work" && KAVRIN_DB="$db" timeout 90 /usr/bin/time -o "$work/peak" -f %M "$build/krsync/krsync" \
    -p "$(cat "$work/port")" -a peer 127.0.0.1 >"$work/out" 2>&1) || rc=$?
  took=$((($(date +%s%N) - start) / 1000000))
  peak=$(tail -1 "$work/peak")
  kill "$peerPid" 2>/dev/null
  wait "$peerPid" 2>/dev/null || true
  peerPid=
  echo "  $1: status $rc after ${took} ms, peak ${peak} KB: $(tr '\b' '\n' <"$work/out" | grep -a -v '^ *$' | tail -1)"
}

before=$(state)
runSync cutFilterLines
check "an earlier version's answer cut between its filter lines: krsync ends with status 0" [ "$rc" = 0 ]
check "the filters it leaves out keep their rows" [ "$(peerRows)" = 400 ]
check "it says which filters it kept" grep -q "no longer lists filter 'idl'" "$work/out"
sqlite3 "$db" "DELETE FROM config WHERE key LIKE 'sync.%' OR key LIKE 'krsync.tail.%' OR key LIKE 'krsync.recent.%'"
check "and changes nothing else" [ "$(state)" = "$before" ]

runSync good
goodPeak=$peak
check "good: krsync ends with status 0" [ "$rc" = 0 ]
check "good: every row arrived" [ "$(sqlite3 "$db" "SELECT count(*) FROM data d JOIN filter f ON d.fl = f.id WHERE f.host = 'peer' AND d.ts >= 1767000000")" = 5000 ]
before=$(state)
for mode in cut cutAfterHeaders shortOfLength shortOf2GB longerThanLength reset garbage garbageBody \
  row:-5,1,1,1 row:0,1,1,1 row:-2147483648,1,1,1 row:1767009000,1,9223372036854775807,1 \
  row:1767009000,1,18446744073709551615,1 row:1767009000,0,5,1 row:1767009000,1,5,9 \
  endless trickle manyFilters silent; do
  runSync "$mode"
  check "$mode: krsync ends with status 1" [ "$rc" = 1 ]
  check "$mode: the database is unchanged" [ "$(state)" = "$before" ]
  check "$mode: ends within the time limit and a margin" [ "$took" -lt 35000 ]
  check "$mode: peak memory within 16 MB of a good sync's" [ "$peak" -lt $((goodPeak + 16384)) ]
done
check "the database is intact" [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ]
runSync good
check "good again: krsync ends with status 0" [ "$rc" = 0 ]
check "good again: nothing changed" [ "$(state)" = "$before" ]
[ "$failures" -eq 0 ] && { echo "syncPeer.sh: all checks passed"; exit 0; }
echo "syncPeer.sh: $failures check(s) failed"
exit 1
