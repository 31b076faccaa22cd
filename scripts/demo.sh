#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, then runs
# the monitoring manager in the monitoring host program on example messages
# and prints every reply it sends to the server, then exits by itself.
#
# What happens: a folder-size monitor watches a demo folder that holds more
# than its 4 kb limit, so it raises an alert (ON); the alert starts its
# remediation, a Python script that empties the folder (STARTED, FINISHED
# with the script's output); the monitor then reports OFF. A second message
# asks for a procedure to run on demand (STARTED, FINISHED, "RunOver").
# Everything stays on this machine: the gateway check pings 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/folder"
for n in 1 2 3; do
  head -c 4096 /dev/zero | tr '\0' 'x' > "$demo/folder/old-report-$n.log"
done
sed "s|/tmp/tov-demo-folder|$demo/folder|g" "$root/examples/folder-size-remediation.txt" > "$demo/folder-size.txt"

echo
echo "== Monitoring host: folder-size alert with remediation, then an on-demand procedure"
echo "== (replies in protobuf text format; logs in $build/bin/tovlogs)"
echo
cd "$demo"
"$build/bin/tovhost" --gateway 127.0.0.1 --replies 6 --duration 45 --interval 500 \
  "$demo/folder-size.txt" "$root/examples/on-demand-run.txt"
echo
echo "== Done: the demo folder now holds $(find "$demo/folder" -type f | wc -l) files."
