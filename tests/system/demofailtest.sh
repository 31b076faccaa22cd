#!/usr/bin/env bash
# scripts/demo.sh where the system does not work: it ends with 1, names what
# failed and the ERROR line of this run that says why, and never says "Done.".
# It runs on a build of its own: the real agent service and portal, a
# monitoring host that reports nothing, and bridges that end at once.
#   demofailtest.sh <source dir> <build dir>
set -uo pipefail
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Runs the demo with the bridges given (the body of each program) and checks
# its output: the exit code 1, each expected line, none of the unexpected.
#   run_case <name> <fenn body> <kel body> <expected...> -- <unexpected...>
run_case() {
  local name=$1 fenn=$2 kel=$3
  shift 3
  local bin=$work/$name/build/bin
  mkdir -p "$bin/fennlogs" "$bin/kellogs"
  for program in agentservice portalstandin; do ln -s "$build/bin/$program" "$bin/$program"; done
  printf '#!/bin/sh\nexit 0\n' > "$bin/tovhost"
  printf '#!/bin/sh\n%s\n' "$fenn" > "$bin/fenn"
  printf '#!/bin/sh\n%s\n' "$kel" > "$bin/kel"
  chmod 700 "$bin/tovhost" "$bin/fenn" "$bin/kel"
  # what an earlier run logged is not this run's reason
  echo "[ERROR] an earlier run's line" > "$bin/fennlogs/FennAdapter.log"
  DEMO_SKIP_BUILD=1 BUILD_DIR="$work/$name/build" DEMO_DIR="$work/$name/demo" \
    timeout 100 bash "$source/scripts/demo.sh" > "$work/$name/out.txt" 2>&1
  local rc=$? bad=0 expected=1
  [ "$rc" -eq 1 ] || { echo "$name: the demo ended with $rc, not 1"; bad=1; }
  for line in "$@"; do
    if [ "$line" = "--" ]; then expected=0; continue; fi
    if [ "$expected" -eq 1 ] && ! grep -qF -- "$line" "$work/$name/out.txt"; then
      echo "$name: missing: $line"; bad=1
    elif [ "$expected" -eq 0 ] && grep -qF -- "$line" "$work/$name/out.txt"; then
      echo "$name: unexpected: $line"; bad=1
    fi
  done
  if [ "$bad" -ne 0 ]; then
    echo "---- $name: demo output"
    cat "$work/$name/out.txt"
    failed=1
  fi
}

# A bridge that refuses to start: its exit code, and its ERROR line.
refuse='log="$(dirname "$0")/fennlogs/FennAdapter.log"
echo "[ERROR] 2024-05-01T10:00:00.000 [FENN::FennAdapter::start-1] The agent folder is not fit: the fenn bridge ends without opening fenn.db." >> "$log"
exit 1'
run_case refused "$refuse" 'exit 0' \
  "== The demo failed:" \
  "   fenn ended with exit code 1" \
  "   [ERROR] 2024-05-01T10:00:00.000 [FENN::FennAdapter::start-1] The agent folder is not fit" \
  -- "== Done." "an earlier run's line"

# Bridges that end with 0 before any work: every stage they feed is empty.
run_case empty 'exit 0' 'exit 0' \
  "== The demo failed:" \
  "   fenn never reported READY_FOR_WORK to the agent service" \
  "   kel never reported READY_FOR_WORK to the agent service" \
  "   the monitoring host sent no reply" \
  "   the portal received no report" \
  "   the installer stand-in ran nothing" \
  "   the update journal is empty" \
  "   (no ERROR line in this run" \
  -- "== Done." "ended with exit code 1"

[ "$failed" -eq 0 ] && echo "demo failures: each named with its reason"
exit "$failed"
