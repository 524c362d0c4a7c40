#!/usr/bin/env bash
# Who-used-it benchmark, three parts. (1) The cost per packet of the per-host count and the
# per-application programs: bench/whoCostMeter on the veth va with the kernel counter of the
# four stock filters alone (who-none), with the host count in that counter's program
# (who-hosts), with the per-application programs on the cgroup root (who-apps) and with both
# (who-both), beside the same traffic with no meter (none), ROUNDS times interleaved, at the
# veth's maximum rate with 64- and 1400-byte datagrams, through capture-bench.sh's traffic and
# measures. The summary gives, per case and meter, the mean packets/s kept and kernel ns per
# packet beyond no meter, and against who-none: the rate's ratio and the ns each packet gains.
# Each meter run's own account (hosts plus other hosts against the IP bytes, every map's memory)
# follows. (2) The pass's time with ACTIVE_APPS applications (cgroups of their own, each with a
# socket that sent traffic over the adapter) and REMOTE_HOSTS remote hosts: whoPassBench times a
# pass that reads both counters itself beside the capture's pass, which only stores what the
# who reader added to the minute's totals (alone and during a read), the reader's read, and
# writing a row per key counted, PASS_ROUNDS times interleaved. (3) The programs alone, timed in
# the kernel's test runs (whoCostMeter programs): the adapter counter's chain, the same with the
# host count, and the per-application program. Needs root.
#   ROUNDS (3), SECONDS_PER_CASE (5), ACTIVE_APPS (500), REMOTE_HOSTS (20000), HOST_SLOTS (32768),
#   PASS_ROUNDS (5)
#   PARTS (1 2 3)  which parts to run
#   WHO_BENCH_WRAP  a command to run whoPassBench under, such as "perf record -g -o FILE"
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ROUNDS=${ROUNDS:-3}
PARTS=${PARTS:-"1 2 3"}
export SECONDS_PER_CASE=${SECONDS_PER_CASE:-5}
export HOST_SLOTS=${HOST_SLOTS:-32768}
[ "$(id -u)" = 0 ] || { echo "who-bench: run as root (namespaces, cgroups, bpf)" >&2; exit 1; }

if [[ " $PARTS " == *" 1 "* ]]; then
  rows=$(mktemp) accounts=$(mktemp)
  for round in $(seq "$ROUNDS"); do
    echo "== round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    KAVRIN_CAPTURE=$build/capture/KavrinCapture BUILD_DIR=$build WHO_COST_LOG=$accounts \
      CASES="udp64@0 udp1400@0" METERS="none who-none who-hosts who-apps who-both" \
      "$root/bench/capture-bench.sh" | grep "^udp" | tee -a "$rows"
  done
  echo "== load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-10s %-10s %9s %10s %9s %11s\n' case meter "pkts/s" "k+ns/pkt" "rate ×" "+ns/pkt"
  awk '{ key = $1 " " $2; n[key]++; pps[key] += $3
         if ($9 != "-") ns[key] += $9; order[key] = NR }
       END {
         for (key in n) { split(key, k, " "); p[key] = pps[key] / n[key]; q[key] = ns[key] / n[key] }
         for (key in n) {
           split(key, k, " "); base = k[1] " who-none"
           ratio = (base in p && p[base] > 0) ? sprintf("%.3f", p[key] / p[base]) : "-"
           extra = (base in q && k[2] != "none") ? sprintf("%+.0f", q[key] - q[base]) : "-"
           printf "%-10s %-10s %9.0f %10s %9s %11s\n", k[1], k[2], p[key],
             k[2] == "none" ? "-" : sprintf("%+.0f", q[key]), ratio, extra
         }
       }' "$rows" | sort -k1,1 -k2,2
  echo "== the meters' own accounts"
  sort "$accounts" | uniq -c
  rm -f "$rows" "$accounts"
fi
[[ " $PARTS " == *" 2 "* || " $PARTS " == *" 3 "* ]] || exit 0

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
if [[ " $PARTS " == *" 3 "* ]]; then
  echo "== the programs alone, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/whoCostMeter" programs "/var/run/netns/$ns" va 198.18.0.1 "$HOST_SLOTS"
fi
[[ " $PARTS " == *" 2 "* ]] || exit 0
"$root/scripts/create-db" "$work/w.db"
# Run in this mount namespace, where the cgroup hierarchy is; it enters va's network namespace.
KAVRIN_DB=$work/w.db ${WHO_BENCH_WRAP:-} "$build/bench/whoPassBench" "$cg" "${ACTIVE_APPS:-500}" \
  "${REMOTE_HOSTS:-20000}" "$HOST_SLOTS" "/var/run/netns/$ns" "/var/run/netns/${ns}p" \
  "${PASS_ROUNDS:-5}"
