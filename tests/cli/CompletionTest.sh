#!/usr/bin/env bash
# The bash completion of mirevan-cli: what it offers where, and its options those of the built
# executable's --help for every command, so the two cannot drift apart.
# Usage: CompletionTest.sh <mirevan-cli> <completion script>
set -uo pipefail  # not -e: compopt fails outside a real completion, as it may
cli=$(realpath "$1")
# shellcheck source=/dev/null
source "$2"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/lessons" "$scratch/lists"
touch "$scratch/lessons.txt"
cd "$scratch"

failed=0
# complete <expected offers, space-separated, sorted> <words...>: the last word is the one completed.
complete_words() {
    local expected=$1
    shift
    COMP_WORDS=(mirevan-cli "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _mirevan_cli
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [ "$got" != "$expected" ]; then
        echo "mirevan-cli $*<Tab>: offered '$got', expected '$expected'" >&2
        failed=1
    fi
}

complete_words "catalogue convert download login status" ""
complete_words "catalogue convert" c
complete_words "--help --json --version" --
complete_words "catalogue convert download login status" --json ""
complete_words "1 2 3 4 5 6" download --grade ""
complete_words "flv mkv mp4 ts" convert x.txt -f ""
complete_words "mkv mp4" download --format m
complete_words "best lowest" convert x.txt --quality ""
complete_words "0 1M 2M 500K" download --grade 1 --limit-rate ""
complete_words "lessons lists" download --grade 3 -d l
complete_words "lessons lessons.txt" convert less
complete_words "lessons.txt" catalogue --grade 1 -o lessons.
complete_words "" status ""
complete_words "--overwrite" convert --o

# Every command's long options as its --help lists them (--json belongs to them all).
for command in "" login status catalogue convert download; do
    help=$("$cli" $command --help) || { echo "mirevan-cli $command --help failed" >&2; exit 1; }
    expected=$( (grep -o -- '--[a-z][a-z-]*' <<<"$help"; echo --json) | sort -u | xargs)
    if [ -n "$command" ]; then words=("$command" --); else words=(--); fi
    complete_words "$expected" "${words[@]}"
done

[ "$failed" -eq 0 ] && echo "the completion offers what mirevan-cli takes"
exit "$failed"
