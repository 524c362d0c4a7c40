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
