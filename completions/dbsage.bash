# bash completion for dbsage                                 -*- shell-script -*-
#
# Completes the option names (with one hyphen, or two when two are typed) and
# the fixed values of -format, -sort, -min-level and -fail-on, and file names
# for -accept and -baseline, given as the next word or after "=". It needs nothing from the bash-completion package, so it also
# works when sourced from ~/.bashrc.

_dbsage_values() { # option name without hyphens -> its fixed values, if any
    case $1 in
    format) echo "terminal text json csv markdown md prometheus" ;;
    fail-on) echo "bad warn unknown new bad,new bad,unknown" ;;
    sort) echo "section severity" ;;
    min-level) echo "ok info todo warn bad unknown" ;;
    all-databases | no-color | os-inspect | show-accepted | version) echo "true false" ;;
    esac
}

_dbsage() {
    local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
    local cur=${COMP_WORDS[COMP_CWORD]} prefix='' name='' i w
    local valued=" accept baseline dbname dsn fail-on format host min-level port sort timeout timeout-total user "
    COMPREPLY=()

    # dbsage reads no options after "--" or after the first word that is
    # neither an option nor an option's value: complete nothing there. Bash
    # splits "-format=json" into "-format", "=", "json" (COMP_WORDBREAKS).
    for ((i = 1; i < ${#words[@]}; i++)); do
        w=${words[i]}
        [[ $w == -- ]] && return 0
        [[ $w == -?* ]] || return 0
        w=${w#-}
        w=${w#-}
        if [[ ${words[i + 1]-} == = ]]; then
            ((i += 2))
        elif [[ $valued == *" $w "* ]]; then
            ((i += 1))
        fi
    done
    # The loop ran past the end when the last word before the cursor is "="
    # or an option waiting for its value: the cursor is on that value.
    if ((i > ${#words[@]})) || [[ $cur == = ]]; then
        if [[ $cur == = ]]; then
            name=${words[COMP_CWORD - 1]}
            cur=
        elif [[ ${words[COMP_CWORD - 1]} == = ]]; then
            name=${words[COMP_CWORD - 2]}
        else
            name=${words[COMP_CWORD - 1]}
        fi
    elif [[ $cur == -?*=* ]]; then
        # "=" is not a word break here: the value shares the option's word.
        name=${cur%%=*}
        prefix=$name=
        cur=${cur#*=}
    fi

    if [[ -n $name ]]; then
        name=${name#-}
        name=${name#-}
        if [[ $name == accept || $name == baseline ]]; then
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
            return 0
        fi
        mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$(_dbsage_values "$name")" -- "$cur")
        return 0
    fi
    [[ -z $cur || $cur == -* ]] || return 0
    local dashes=-
    [[ $cur == --* ]] && dashes=--
    local names="accept all-databases baseline dbname dsn fail-on format help host min-level no-color os-inspect port show-accepted sort timeout timeout-total user version"
    mapfile -t COMPREPLY < <(compgen -P "$dashes" -W "$names" -- "${cur#"$dashes"}")
}
complete -F _dbsage dbsage
