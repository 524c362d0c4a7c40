#!/usr/bin/env bash
# Who-used-it benchmark, two parts. (1) The cost per packet of the per-application and per-host
# programs: capture-bench.sh's kernel meter of a build without them (BASE_CAPTURE) and of this
# build, each beside the same traffic with no meter, ROUNDS times interleaved, at the veth's
# maximum rate with 64- and 1400-byte datagrams: packets/s kept and kernel ns per packet.
# (2) The pass's time with ACTIVE_APPS applications (cgroups of their own, each with a socket that
# sent traffic over the adapter) and REMOTE_HOSTS remote hosts: whoPassBench times reading both
# counters, adding them to the minute's totals and storing the minute's top keys in one
# transaction, interleaved with writing a row per key counted, PASS_ROUNDS times. Needs root.
#   BASE_CAPTURE  KavrinCapture of the build to compare with (required for part 1)
#   ROUNDS (2), SECONDS_PER_CASE (5), ACTIVE_APPS (500), REMOTE_HOSTS (20000), HOST_SLOTS (32768),
#   PASS_ROUNDS (5)
#   WHO_BENCH_WRAP  a command to run whoPassBench under, such as "perf record -g -o FILE"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ROUNDS=${ROUNDS:-2}
export SECONDS_PER_CASE=${SECONDS_PER_CASE:-5}
[ "$(id -u)" = 0 ] || { echo "who-bench: run as root (namespaces, cgroups, bpf)" >&2; exit 1; }

if [ -n "${BASE_CAPTURE:-}" ]; then
  for round in $(seq "$ROUNDS"); do
    for side in base who; do
      capture=$BASE_CAPTURE
      [ $side = who ] && capture=$build/capture/KavrinCapture
      echo "== round $round: $side ($capture)"
      KAVRIN_CAPTURE=$capture CASES="udp64@0 udp1400@0" METERS="none kavrin-kernel" \
        "$root/bench/capture-bench.sh" | grep -v '^pkts/s:\|^seconds\|^va;\|^meter'
    done
  done
fi

ns=kvwhob$$
cg=""
work=$(mktemp -d)
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "${ns}p" 2>/dev/null || true
  [ -n "$cg" ] && find "$cg" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null
  [ -n "$cg" ] && rmdir "$cg" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cgroot=$(awk '{for (i = 7; i < NF; i++) if ($i == "-") {if ($(i + 1) == "cgroup2") print $5; break}}' /proc/self/mountinfo | head -1)
[ -n "$cgroot" ] || { echo "who-bench: no cgroup v2 hierarchy" >&2; exit 1; }
cg=$cgroot/kvwhobench$$
mkdir "$cg"
ip netns add "$ns"
ip netns add "${ns}p"
ip link add va netns "$ns" type veth peer name vb netns "${ns}p"
ip -n "$ns" addr add 198.18.0.1/15 dev va
ip -n "${ns}p" addr add 198.18.0.2/15 dev vb
ip -n "$ns" link set va up
ip -n "${ns}p" link set vb up
ip -n "$ns" link set lo up
ip -n "$ns" neigh add 198.18.0.2 lladdr "$(ip netns exec "${ns}p" cat /sys/class/net/vb/address)" dev va nud permanent
"$root/scripts/create-db" "$work/w.db"
# Run in this mount namespace, where the cgroup hierarchy is; it enters va's network namespace.
KAVRIN_DB=$work/w.db ${WHO_BENCH_WRAP:-} "$build/bench/whoPassBench" "$cg" "${ACTIVE_APPS:-500}" \
  "${REMOTE_HOSTS:-20000}" "${HOST_SLOTS:-32768}" "/var/run/netns/$ns" "/var/run/netns/${ns}p" \
  "${PASS_ROUNDS:-5}"
