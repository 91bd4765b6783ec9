# bash completion for pellorin: its GNU-style options, the MIDI ports this
# machine has after -p and --port and in /D (as `pellorin -l` lists them),
# and file names after the options that take files, after the file lists of
# -s, --inspect and --split DIR, and in /S, /R, /I, /X, /O and /Q. Installed as share/bash-completion/completions/pellorin, where
# bash-completion finds it when "pellorin" is first completed.

# The ports `pellorin -l` lists, without the "/D" of its column.
_pellorin_ports()
{
    "$1" -l 2>/dev/null | awk '$2 ~ /^\/D/ { print substr($2, 3) }'
}

_pellorin()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -p | --port)
            COMPREPLY=($(compgen -W "$(_pellorin_ports "$1")" -- "$cur"))
            # A device path: /dev/snd/midiC1D0, /dev/ttyUSB0.
            [[ $cur == */* ]] && _filedir
            return
            ;;
        -s | --send | -r | --receive | -S | --request | --inspect | --convert)
            _filedir
            return
            ;;
        --split)
            _filedir -d
            return
            ;;
        -i | --interval | -t | --timeout | --sample-number | --roland)
            return
            ;;
    esac
    $split && return

    # The original forms, the value right after the letter: /Dhw:1,0,0,
    # /Sdumps/bank.syx.
    if [[ $cur == /D* ]]; then
        COMPREPLY=($(compgen -P /D -W "$(_pellorin_ports "$1")" -- "${cur:2}"))
        return
    fi
    if [[ $cur == /[SRIXOQ]* ]]; then
        local IFS=$'\n' i
        COMPREPLY=($(compgen -f -- "${cur:2}"))
        for i in "${!COMPREPLY[@]}"; do
            [[ -d ${COMPREPLY[i]} ]] && COMPREPLY[i]+=/ && compopt -o nospace
            COMPREPLY[i]=${cur:0:2}${COMPREPLY[i]}
        done
        return
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--port= --virtual --virtual= --roland --roland= --sds --no-reset
            --list --interval= --timeout= --progress --receive= --send= --request=
            --monitor --inspect --split --convert --sample-number= --keep-syx --quiet --version
            --help -p -l -i -t -r -s -S -d -q -V -h --' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    # The files after -s, --inspect and --split DIR, and the TO of --convert.
    _filedir
} &&
    complete -F _pellorin pellorin
