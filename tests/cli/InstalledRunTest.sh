#!/usr/bin/env bash
# The executables run by a user who cannot write beside them, as from a package, keep their files
# in the user's XDG directories; beside a writable copy they stay portable. Both front ends take
# the same rule. As root the runs are those of the user nobody (setpriv execs the program itself,
# so a signal reaches it).
# Usage: InstalledRunTest.sh <mirevan-cli> [<mirevan>]
set -euo pipefail
cli=$1
window=${2:-}

scratch=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
user=$(id -un)
[ "$(id -u)" -eq 0 ] && user=nobody
as_user=()
[ "$user" = "$(id -un)" ] || as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
fail() {
    echo "$*" >&2
    exit 1
}
mode_of() { stat -c %a "$1"; }

# A read-only folder of executables, and a home of the user's.
mkdir "$scratch/bin" "$scratch/home"
cp "$cli" "$scratch/bin/mirevan-cli"
[ -n "$window" ] && cp "$window" "$scratch/bin/mirevan"
chmod 555 "$scratch/bin"
chown "$user" "$scratch/home"
home=$scratch/home
clean_env=(env -i "HOME=$home" PATH=/usr/bin:/bin LANG=C.UTF-8 UBSAN_OPTIONS=print_stacktrace=1)

# status: nobody logged in, status 1, and the config directory made private.
status=0
out=$("${as_user[@]}" "${clean_env[@]}" "$scratch/bin/mirevan-cli" status 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "mirevan-cli status ended with $status, not 1: $out"
[[ $out == *"Nobody is logged in"* ]] || fail "mirevan-cli status said: $out"
[ -d "$home/.config/mirevan" ] || fail "no $home/.config/mirevan after mirevan-cli status"
[ "$(mode_of "$home/.config/mirevan")" = 700 ] || fail "$home/.config/mirevan has mode $(mode_of "$home/.config/mirevan")"

# An absolute XDG_CONFIG_HOME is taken, a relative one is not.
"${as_user[@]}" "${clean_env[@]}" XDG_CONFIG_HOME="$home/elsewhere" "$scratch/bin/mirevan-cli" status >/dev/null 2>&1 || true
[ -d "$home/elsewhere/mirevan" ] || fail "XDG_CONFIG_HOME=$home/elsewhere was not taken"
rm -rf "$home/.config"
(cd "$home" && "${as_user[@]}" "${clean_env[@]}" XDG_CONFIG_HOME=relative "$scratch/bin/mirevan-cli" status >/dev/null 2>&1) || true
[ ! -e "$home/relative" ] || fail "a relative XDG_CONFIG_HOME was taken"
[ -d "$home/.config/mirevan" ] || fail "with a relative XDG_CONFIG_HOME, ~/.config/mirevan was not made"

# Files in the user's places that are FIFOs nobody writes to are not read: --help and status
# return (the guard only ends a hang, which is the failure).
mkdir -p "$home/.config/mirevan"
mkfifo "$home/.config/user-dirs.dirs" "$home/.config/mirevan/config.ini" "$home/.config/mirevan/key"
[ "$user" = "$(id -un)" ] || chown -R "$user" "$home/.config"
for command in --help status; do
    status=0
    out=$("${as_user[@]}" "${clean_env[@]}" timeout 60 "$scratch/bin/mirevan-cli" $command 2>&1) || status=$?
    [ "$status" -ne 124 ] || fail "mirevan-cli $command hung on FIFOs in $home/.config"
    [ "$command" = status ] || [ "$status" -eq 0 ] || fail "mirevan-cli --help ended with $status: $out"
done
rm -rf "$home/.config"

# The window by the same rule: its config directory appears before it shows; SIGTERM closes it.
if [ -n "$window" ]; then
    rm -rf "$home/.config"
    "${as_user[@]}" "${clean_env[@]}" QT_QPA_PLATFORM=offscreen "$scratch/bin/mirevan" &
    pid=$!
    until [ -d "$home/.config/mirevan" ]; do
        kill -0 "$pid" 2>/dev/null || fail "mirevan ended before it made $home/.config/mirevan"
        sleep 0.05
    done
    [ "$(mode_of "$home/.config/mirevan")" = 700 ] || fail "the window made ~/.config/mirevan with mode $(mode_of "$home/.config/mirevan")"
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" -eq 0 ] || fail "mirevan ended with $status after SIGTERM"
fi
left=$(ls -A "$scratch/bin" | grep -v -x -e mirevan-cli -e mirevan || true)
[ -z "$left" ] || fail "written beside the read-only executables: $left"

# A copy in a folder its user can write is portable: nothing goes into the home.
mkdir "$scratch/portable"
cp "$cli" "$scratch/portable/mirevan-cli"
chown -R "$user" "$scratch/portable"
rm -rf "$home/.config"
"${as_user[@]}" "${clean_env[@]}" "$scratch/portable/mirevan-cli" status >/dev/null 2>&1 || true
[ ! -e "$home/.config" ] || fail "a portable run wrote into $home/.config"

echo "installed runs kept their files under $home, a portable run beside itself"
