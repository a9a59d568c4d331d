# bash completion for mirevan-cli: commands, their options, grades, formats, qualities, list
# files and output directories. Self-contained: it needs no bash-completion helpers.

_mirevan_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="login status catalogue convert download"
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case " $commands " in *" $word "*) command=$word; break ;; esac
    done

    case $prev in
        --grade)
            mapfile -t COMPREPLY < <(compgen -W "1 2 3 4 5 6" -- "$cur")
            return ;;
        -f | --format)
            mapfile -t COMPREPLY < <(compgen -W "mp4 flv mkv ts" -- "$cur")
            return ;;
        --quality)
            mapfile -t COMPREPLY < <(compgen -W "best lowest" -- "$cur")
            return ;;
        --limit-rate)
            mapfile -t COMPREPLY < <(compgen -W "0 500K 1M 2M" -- "$cur")
            return ;;
        -d | --directory)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        -o | --output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
    esac

    local options
    case $command in
        "") options="--help --version --json" ;;
        login | status) options="--help --json" ;;
        catalogue) options="--help --json --grade --output" ;;
        convert | download) options="--help --json --directory --format --yes --overwrite --quality --limit-rate --allow-sleep --notify" ;;
    esac
    [ "$command" = download ] && options+=" --grade --flat"

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [ -z "$command" ]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    elif [ "$command" = convert ]; then
        # The link list: a text file.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _mirevan_cli mirevan-cli
