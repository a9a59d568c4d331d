#!/usr/bin/env bash
# The executable copied alone into an empty directory starts there and writes nothing beside
# itself; SIGTERM closes its window like the close button and it ends with exit code 0.
set -euo pipefail
executable=$1

directory=$(mktemp -d)
trap 'rm -rf "$directory"' EXIT
cp "$executable" "$directory/mirevan"
export XDG_CONFIG_HOME="$directory/.config-outside"  # stays out of the listing below
export QT_QPA_PLATFORM=offscreen

"$directory/mirevan" &
pid=$!

# Wait until the program catches SIGTERM (bit 15 of SigCgt), then give it time to come up.
for _ in $(seq 1 500); do
    mask=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$mask" ] && (( (16#$mask >> 14) & 1 )) && break
    sleep 0.02
done
sleep 1
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "mirevan ended with status $status after SIGTERM, not 0" >&2
    exit 1
fi

left=$(ls -A "$directory" | grep -v -x -e mirevan -e .config-outside || true)
if [ -n "$left" ]; then
    echo "mirevan wrote beside itself: $left" >&2
    exit 1
fi
echo "mirevan ran alone in $directory, wrote nothing there and ended with 0"
