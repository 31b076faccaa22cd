#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, then runs
# the whole system on 127.0.0.1 and prints what each component reports:
#
# 1. The monitoring host runs the monitoring manager on example messages: a
#    folder-size monitor watches a demo folder that holds more than its 4 kb
#    limit, so it raises an alert (ON); the alert starts its remediation, a
#    Python script that empties the folder (STARTED, FINISHED with the
#    script's output); the monitor then reports OFF. A second message asks
#    for a procedure to run on demand (STARTED, FINISHED, "RunOver").
# 2. The portal stand-in (HTTPS with a test authority that the clients trust
#    through AGENT_CA_FILE; AGENT_PORTAL_URL points them at it) and the agent
#    service, which starts the patch bridge fenn and the package bridge kel.
#    The service hands them example tasks (examples/system): a patch
#    procedure (the portal's discovery answer names the update, which is
#    searched for and installed over the update emulation), an inventory
#    scan, the install of one more update, and the install of a package that
#    the portal's discovery answer points at (served by the portal, run by
#    the recording installer stand-in). The portal prints every request, the
#    service every message of the bridges.
#
# Every emulation root lives in a private temporary folder; nothing leaves
# this machine (the gateway check pings 127.0.0.1). Everything is stopped
# within two minutes. The script ends with "Done." and 0 only when every
# stage produced what it shows; otherwise it names what failed and the ERROR
# lines of the bridges' logs that say why, and ends with 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

# DEMO_SKIP_BUILD=1: use the build as it stands; DEMO_DIR: the working folder.
if [ -z "${DEMO_SKIP_BUILD:-}" ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh"
fi
bin="$build/bin"

# The agent's folders are its own alone (the bridges refuse a folder others
# may write in): whatever the caller's umask, what the demo makes is owner-only.
umask 077
demo=${DEMO_DIR:-$build/demo}
rm -rf "$demo"
mkdir -p "$demo/folder"
for n in 1 2 3; do
  head -c 4096 /dev/zero | tr '\0' 'x' > "$demo/folder/old-report-$n.log"
done
sed "s|/tmp/tov-demo-folder|$demo/folder|g" "$root/examples/folder-size-remediation.txt" > "$demo/folder-size.txt"

echo
echo "== 1. Monitoring host: folder-size alert with remediation, then an on-demand procedure"
echo "== (replies in protobuf text format; logs in $bin/tovlogs)"
echo
(cd "$demo" && timeout 60 "$bin/tovhost" --gateway 127.0.0.1 --replies 6 --duration 45 --interval 500 \
  "$demo/folder-size.txt" "$root/examples/on-demand-run.txt") | tee "$demo/tovhost.out"
echo
echo "== The demo folder now holds $(find "$demo/folder" -type f | wc -l) files."

# Private roots of the emulations and the portal's files.
mkdir -p "$demo/app" "$demo/updateagent" "$demo/registry" "$demo/windows" "$demo/files" "$demo/tasks"
cp "$root/examples/system/catalogue.json" "$demo/updateagent/"
printf 'demo editor package\n' > "$demo/files/demo-editor.msi"
md5=$(md5sum "$demo/files/demo-editor.msi" | cut -d' ' -f1)
sed "s|@MD5@|$md5|" "$root/examples/system/kel-discovery-reply.txt" > "$demo/kel-discovery-reply.txt"

export AGENT_APP_DIR="$demo/app"
export AGENT_UPDATE_ROOT="$demo/updateagent"
export AGENT_REGISTRY_ROOT="$demo/registry"
export AGENT_WINDOWS_DIR="$demo/windows"
export AGENT_MSIEXEC="$bin/standins/msiexec"
export MSIEXEC_JOURNAL="$demo/msiexec-journal.txt"
export AGENT_CA_FILE="$root/tests/support/testportal.crt"
export AGENT_IPC_PORT=0
export AGENT_PATCH_SEARCH_TIMEOUT_MS=20000
export AGENT_INSTALL_TIMEOUT_MS=20000

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT

"$bin/portalstandin" --cert "$root/tests/support/testportal.crt" --key "$root/tests/support/testportal.key" \
  --url-file "$demo/portal.url" --kel-discovery "$demo/kel-discovery-reply.txt" \
  --fenn-discovery "$root/examples/system/fenn-discovery-reply.txt" --files "$demo/files" \
  > "$demo/portal.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$demo/portal.url" ] && break; sleep 0.1; done
export AGENT_PORTAL_URL=$(cat "$demo/portal.url")

# The bridges log beside their programs; what this run adds is read at the end.
fenn_log="$bin/fennlogs/FennAdapter.log"
kel_log="$bin/kellogs/KelHost.log"
log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
fenn_log_from=$(log_size "$fenn_log")
kel_log_from=$(log_size "$kel_log")

mkfifo "$demo/service.in"
"$bin/agentservice" --bridges "$bin" --plugin-path "$bin" --token demo-device-token-0000 \
  --subdomain demo.portal.localhost < "$demo/service.in" > "$demo/service.out" 2>&1 &
service=$!
exec 3> "$demo/service.in"
pids=("$service" "${pids[@]}")

echo
echo "== 2. Portal stand-in at $AGENT_PORTAL_URL; agent service with fenn and kel"
echo "==    tasks: patch procedure (discovery, search, install), inventory scan,
==    patch install, package install"
# Hand the tasks over one after another, each once its bridge is ready; a
# bridge that ended meanwhile will take none of them.
bridge_ended() { grep -q ' ended with exit code ' "$demo/service.out" 2>/dev/null; }
for _ in $(seq 100); do
  [ "$(grep -c 'READY_FOR_WORK' "$demo/service.out" 2>/dev/null)" -ge 2 ] && break
  bridge_ended && break
  sleep 0.2
done
if ! bridge_ended; then
  for task in "$root"/examples/system/[0-9]-*.txt; do
    echo "send $task" >&3
    sleep 4
  done
  # Let the last posts arrive (bounded), then stop everything.
  for _ in $(seq 120); do
    grep -q 'operationStatus: OPERATION_FINISHED' "$demo/portal.out" \
      && grep -q 'PATCHOPERATION_FINISHED' "$demo/portal.out" \
      && grep -q 'procedureStatus: PROCEDURE_OP_' "$demo/portal.out" && break
    bridge_ended && break
    sleep 0.5
  done
  sleep 3
fi
# quit: the service sends FENN_EXIT and KEL_EXIT and closes; the bridges end.
echo quit >&3
exec 3>&-
for _ in $(seq 50); do kill -0 "$service" 2>/dev/null || break; sleep 0.2; done
stop_all
trap - EXIT

echo
echo "== What the agent service saw from the bridges ($demo/service.out)"
cat "$demo/service.out"
echo
echo "== What the portal received ($demo/portal.out)"
cat "$demo/portal.out"
echo
echo "== What the installer stand-in ran ($MSIEXEC_JOURNAL)"
cat "$MSIEXEC_JOURNAL" 2>/dev/null || echo "(nothing)"
echo
echo "== Update journal ($AGENT_UPDATE_ROOT/journal.log)"
cat "$AGENT_UPDATE_ROOT/journal.log" 2>/dev/null || true

# What failed: a bridge that ended with another code than 0, or a stage
# above that produced nothing.
failures=()
for bridge in fenn kel; do
  end=$(grep -m1 "^$bridge ended with exit code " "$demo/service.out" || true)
  if [ -z "$end" ]; then
    failures+=("the agent service did not report the end of $bridge")
  elif [ "$end" != "$bridge ended with exit code 0" ]; then
    failures+=("$end")
  fi
  grep -q "^$bridge: READY_FOR_WORK" "$demo/service.out" \
    || failures+=("$bridge never reported READY_FOR_WORK to the agent service")
done
[ -s "$demo/tovhost.out" ] || failures+=("the monitoring host sent no reply")
grep -q '^# POST ' "$demo/portal.out" || failures+=("the portal received no report")
[ -s "$MSIEXEC_JOURNAL" ] || failures+=("the installer stand-in ran nothing")
[ -s "$AGENT_UPDATE_ROOT/journal.log" ] || failures+=("the update journal is empty")
if [ "${#failures[@]}" -ne 0 ]; then
  echo
  echo "== The demo failed:"
  printf '   %s\n' "${failures[@]}"
  # The ERROR lines this run added to a log (all of it after a rotation).
  errors_since() {
    local from=$2
    [ "$(log_size "$1")" -lt "$from" ] && from=0
    tail -c +"$((from + 1))" "$1" 2>/dev/null | grep -F '[ERROR]' || true
  }
  why=$( { errors_since "$fenn_log" "$fenn_log_from"; errors_since "$kel_log" "$kel_log_from"; } )
  echo "== Why, from the bridges' logs ($fenn_log, $kel_log):"
  if [ -n "$why" ]; then
    printf '%s\n' "$why" | sed 's/^/   /'
  else
    echo "   (no ERROR line in this run; see what the agent service and the portal saw above)"
  fi
  exit 1
fi
echo
echo "== Done."
