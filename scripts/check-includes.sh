#!/usr/bin/env bash
# Checks the include rule over src/ (or the tree given as the first argument):
# includes point down only, and pure/ does no I/O.
#
# The layers, top to bottom: src/ (the trial loop, the commands and the
# program's own logic), src/platform/ (the faces the loop calls), terminal/
# and audio/ side by side, time/, system/. A file may include a header of its
# own concern (a concern's pure/ folder belongs to it) or of a layer below;
# terminal/ and audio/ never include each other.
#
# A file under a pure/ folder may include other pure/ headers, the monotonic
# clock's types (time/monotonic.hpp: instants and their conversions; pure code
# is handed its instants), and standard headers that do no I/O: the list
# below. Anything else in angle brackets (<cstdio>, <iostream>, <unistd.h>,
# a library's header) is refused.
#
# Prints each breach as FILE:LINE: reason, and exits 1 when there is any.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src=$root/src

pure_standard_headers=" algorithm any array atomic bit bitset cctype cfloat charconv chrono cinttypes climits cmath
 compare complex concepts cstddef cstdint cstring deque exception expected functional initializer_list iterator
 limits list map memory numbers numeric optional random ranges ratio set span stdexcept string string_view tuple
 type_traits unordered_map unordered_set utility variant vector version "

# Breaches allowed by name, each with its reason, as "FILE <HEADER>" relative
# to src/ (none today).
allowed_breaches=" "

# The layer and the concern of a path relative to src/.
layer_of() {
    case $1 in
    platform/system/*) echo "1 system" ;;
    platform/time/*) echo "2 time" ;;
    platform/terminal/*) echo "3 terminal" ;;
    platform/audio/*) echo "3 audio" ;;
    platform/*/*) echo "0 unknown" ;;
    platform/*) echo "4 faces" ;;
    */*) echo "0 unknown" ;;
    *) echo "5 program" ;;
    esac
}

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'
breaches=0
breach() {
    echo "$1: $2"
    breaches=$((breaches + 1))
}

while IFS= read -r file; do
    relative=${file#"$src"/}
    read -r layer concern < <(layer_of "$relative")
    if [ "$layer" -eq 0 ]; then
        breach "src/$relative" "in no layer: add its folder to scripts/check-includes.sh"
        continue
    fi
    pure=false
    case $relative in */pure/*) pure=true ;; esac
    line_number=0
    while IFS= read -r line; do
        line_number=$((line_number + 1))
        [[ $line =~ $include_line ]] || continue
        where="src/$relative:$line_number"
        header=${BASH_REMATCH[2]}
        if [ "${BASH_REMATCH[1]}" = "<" ]; then
            if $pure && [[ $pure_standard_headers != *" $header "* ]] &&
                [[ $allowed_breaches != *" $relative<$header> "* ]]; then
                breach "$where" "<$header> in pure/, which does no I/O"
            fi
            continue
        fi
        if [ ! -f "$src/$header" ]; then
            breach "$where" "\"$header\" is not a header under src/"
            continue
        fi
        read -r their_layer their_concern < <(layer_of "$header")
        if $pure && [[ $header != */pure/* && $header != platform/time/monotonic.hpp ]]; then
            breach "$where" "\"$header\" in pure/, which includes only pure/ headers"
        elif [ "$their_concern" != "$concern" ] && [ "$their_layer" -ge "$layer" ]; then
            breach "$where" "\"$header\" ($their_concern) is not below $concern"
        fi
    done <"$file"
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

if [ "$breaches" -gt 0 ]; then
    echo "$breaches include(s) break the rule: includes point down only; pure/ does no I/O"
    exit 1
fi
echo "includes point down only; pure/ includes no I/O"
