#!/usr/bin/env bash
# Runs the main job on the built tree and checks what each component reported.
#   systemdemotest.sh <source dir> <build dir>
set -uo pipefail
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A common umask that lets the group write: the demo's folders are the
# agent's own whatever it is.
(umask 002
 DEMO_SKIP_BUILD=1 BUILD_DIR="$build" DEMO_DIR="$work/demo" \
   timeout 140 bash "$source/scripts/demo.sh" > "$work/out.txt" 2>&1)
rc=$?
failed=0
if [ "$rc" -ne 0 ]; then
  echo "demo ended with $rc"
  failed=1
fi
# One line per expectation: what must appear in the output.
while IFS= read -r expected; do
  [ -z "$expected" ] && continue
  if ! grep -qF -- "$expected" "$work/out.txt"; then
    echo "missing: $expected"
    failed=1
  fi
done <<'LIST'
status: STATUS_ON
status: STATUS_OFF
procedureData: "removed 3 files from
procedureData: "caches flushed\n"
fenn: READY_FOR_WORK
kel: READY_FOR_WORK
# POST /patch/discovery
procedureStatus: PROCEDURE_OP_SUCCESS
patchOperationStatus: PATCHOPERATION_FINISHED_SUCCESS
# POST /kel/sync
scanStatus: SCAN_FINISHED_SUCCESS
operationStatus: OPERATION_FINISHED_SUCCESS
# GET /files/demo-editor.msi
install 6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a51 -> result 2
install 6f1e2a3b-1c2d-4e5f-8a9b-0c1d2e3f4a52 -> result 2
fenn ended with exit code 0
kel ended with exit code 0
Agent service stopped
== Done.
LIST
# The portal's record never holds the device token or the API key in the clear.
key=$(sed -n 's/^apiKey=//p' "$build/bin/portal.ini")
if grep -qF 'demo-device-token-0000' "$work/demo/portal.out" \
   || { [ -n "$key" ] && grep -qF -- "$key" "$work/demo/portal.out"; }; then
  echo "the portal record holds a secret in the clear"
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "---- demo output"
  cat "$work/out.txt"
  exit 1
fi
echo "system demo: every component reported"
