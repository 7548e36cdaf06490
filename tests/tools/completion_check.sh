#!/usr/bin/env bash
# audioctl's bash completion as a person meets it: a payload word is a number (no command names are
# offered for it), names complete in the case typed, restore offers files and state its options.
#
# Usage: completion_check.sh AUDIOCTL COMPLETION_FILE
set -uo pipefail
audioctl=$1
completion=$2
[ -r /usr/share/bash-completion/bash_completion ] || { echo "no bash-completion here: nothing to check"; exit 0; }
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
mkdir "$here/bin"
ln -s "$audioctl" "$here/bin/audioctl"
touch "$here/lab.json"
export PATH="$here/bin:$PATH"
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$completion"
cd "$here" || exit 1

# The words bash offers for the line (the last word being completed).
offers() {
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _audioctl audioctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}"
}

fail=0
check() {
    local line=$1 want=$2 got
    got=$(offers "$line")
    if [ "$want" = "<nothing>" ]; then
        [ -z "$got" ] || { echo "'$line<Tab>' offers $got"; fail=1; }
    else
        grep -qx -- "$want" <<<"$got" || { echo "'$line<Tab>' does not offer $want (offers: ${got//$'\n'/ })"; fail=1; }
    fi
}
check "audioctl send AUD_SPKR_V" "AUD_SPKR_VOL"
check "audioctl send aud_spkr_v" "aud_spkr_vol"
check "audioctl send AUD_SPKR_VOL " "<nothing>"
check "audioctl send aud_spkr_vol 3 " "<nothing>"
check "audioctl restore " "lab.json"
check "audioctl state --" "--json"
check "audioctl st" "state"
[ $fail -eq 0 ] && echo "audioctl's completion offers what fits each word"
exit $fail
