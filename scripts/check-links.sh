#!/usr/bin/env bash
# Checks the relative links of the Markdown files in the checkout (or the tree
# given as the first argument): each [text](target) and ![text](target) that
# is not a web or mail address must name a file or folder that exists, and a
# #fragment on a Markdown file must name one of its headings, as GitHub makes
# their anchors (lower case, punctuation dropped, spaces turned to hyphens).
# Prints each broken link as FILE:LINE: target, and exits 1 when there is any.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 1

markdown_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files --cached --others --exclude-standard -- '*.md'
    else
        find . \( -path './build*' -o -path ./.git \) -prune -o -type f -name '*.md' -print | sed 's|^\./||'
    fi
}

# The anchors of a Markdown file's headings, one a line.
anchors() {
    sed -n 's/^#\{1,6\}[[:space:]]\+//p' "$1" |
        tr '[:upper:]' '[:lower:]' |
        sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

broken=0
while IFS= read -r file; do
    [ -f "$file" ] || continue
    directory=$(dirname "$file")
    # Lines inside fenced code blocks hold no links.
    while IFS=: read -r line_number target; do
        case $target in
        http://* | https://* | mailto:*) continue ;;
        esac
        path=${target%%#*}
        fragment=
        [[ $target == *"#"* ]] && fragment=${target#*#}
        if [ -z "$path" ]; then
            resolved=$file
        else
            resolved=$directory/$path
        fi
        if [ ! -e "$resolved" ]; then
            echo "$file:$line_number: $target (no such file)"
            broken=$((broken + 1))
        elif [ -n "$fragment" ] && [[ $resolved == *.md ]] && ! anchors "$resolved" | grep -qxF -- "$fragment"; then
            echo "$file:$line_number: $target (no such heading)"
            broken=$((broken + 1))
        fi
    done < <(awk '/^[[:space:]]*```/ { fenced = !fenced; next } !fenced { print NR ":" $0 }' "$file" |
        grep -oE '^[0-9]+:|\]\([^) ]+\)' |
        awk '/^[0-9]+:$/ { line = substr($0, 1, length($0) - 1); next } { print line ":" substr($0, 3, length($0) - 3) }')
done < <(markdown_files)

if [ "$broken" -gt 0 ]; then
    echo "$broken broken link(s)"
    exit 1
fi
echo "every relative link in the Markdown files resolves"
