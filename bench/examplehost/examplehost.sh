#!/usr/bin/env bash
# The monitoring host running every example of examples/ together with the
# real plug-ins, beside the same host with no sets, one after the other in
# the same run: processor time (the host's own, and its children's, the
# script runs) and resident memory.
#
#   bash bench/examplehost/examplehost.sh [seconds]     (default: 60)
#
# The deploy examples go in as one deploy message (each alone would replace
# the sets of the one before), the on-demand example after it. The watched
# folder is a fresh empty one. The steady figures cover the time after the
# first 25 seconds, when the one-time procedures have run. Target: the
# examples cost at most 0.1 % of one core and 25 MB of resident memory over
# the host with no sets. Everything stays on this machine: the gateway
# check pings 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-60}
settle=25
[ "$seconds" -gt $((settle + 5)) ] || { echo "run for more than $((settle + 5)) seconds" >&2; exit 2; }
host="$build/bin/tovhost"
[ -x "$host" ] || { echo "build first: $host is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
{
  echo "operationType: OPERATION_DEPLOY"
  for example in "$root"/examples/*.txt; do
    grep -q '^operationType: OPERATION_DEPLOY' "$example" || continue
    grep -v -e '^#' -e '^operationType:' "$example"
  done
} | sed "s|/tmp/tov-demo-folder|$work/folder|g" > "$work/deploy.txt"
ondemand=()
for example in "$root"/examples/*.txt; do
  grep -q '^operationType: OPERATION_DEPLOY' "$example" || ondemand+=("$example")
done
echo "operationType: OPERATION_DEPLOY" > "$work/none.txt"

ticks=$(getconf CLK_TCK)

# run <label> <message files...>: prints "<label> <own ticks whole> <own ticks steady> <child ticks> <rss kB> <peak kB>"
run() {
  local label=$1
  shift
  (cd "$work" && exec "$host" --gateway 127.0.0.1 --interval 500 --duration "$seconds" "$@" > "$work/$label.out" 2> "$work/$label.err") &
  local pid=$!
  sleep "$settle"
  local steady_from
  steady_from=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep $((seconds - settle - 2))
  local own children rss peak
  own=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  children=$(awk '{print $16 + $17}' "/proc/$pid/stat")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  wait "$pid" || true
  echo "$label $own $((own - steady_from)) $children $rss $peak"
}

none=$(run none "$work/none.txt")
examples=$(run examples "$work/deploy.txt" "${ondemand[@]}")
replies=$(grep -c '^# reply' "$work/examples.out" || true)

awk -v ticks="$ticks" -v seconds="$seconds" -v settle="$settle" -v replies="$replies" '
  { own[$1] = $2; steady[$1] = $3; kids[$1] = $4; rss[$1] = $5; peak[$1] = $6 }
  END {
    window = seconds - settle - 2
    printf "%-34s %14s %14s %12s\n", "", "no sets", "examples", "difference"
    printf "%-34s %12.3f %% %12.3f %% %10.3f %%\n", "host processor, steady (of a core)",
      100 * steady["none"] / ticks / window, 100 * steady["examples"] / ticks / window,
      100 * (steady["examples"] - steady["none"]) / ticks / window
    printf "%-34s %12.2f s %12.2f s %10.2f s\n", "host processor, whole run",
      own["none"] / ticks, own["examples"] / ticks, (own["examples"] - own["none"]) / ticks
    printf "%-34s %12.2f s %12.2f s %10.2f s\n", "children (script runs)",
      kids["none"] / ticks, kids["examples"] / ticks, (kids["examples"] - kids["none"]) / ticks
    printf "%-34s %11.1f MB %11.1f MB %9.1f MB\n", "resident memory at the end",
      rss["none"] / 1024, rss["examples"] / 1024, (rss["examples"] - rss["none"]) / 1024
    printf "%-34s %11.1f MB %11.1f MB %9.1f MB\n", "peak resident memory",
      peak["none"] / 1024, peak["examples"] / 1024, (peak["examples"] - peak["none"]) / 1024
    printf "replies sent by the examples: %d; %d s per run, steady after %d s\n", replies, seconds, settle
    printf "target: at most 0.1 %% of a core and 25 MB for the examples\n"
  }' <<< "$none
$examples"
