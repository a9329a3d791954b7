#!/usr/bin/env bash
# The faces declare time(), sleep(), rand() and srand() in namespace platform,
# as the trial loop calls them. Inside that namespace an unqualified call to
# one of them means the face or libc's function depending on which headers
# happen to be included, so code under src/ (or the tree given as the first
# argument) names every call: platform::sleep(1), std::time(nullptr),
# ::sleep(1). Declarations and definitions of the faces themselves, a return
# type before the name, are left alone.
#
# Comments and string literals are blanked out first, so that "sleep()" in a
# comment is no call. Prints each unqualified call as FILE:LINE: text, and
# exits 1 when there is any.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

calls=$(find "$root/src" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort | while IFS= read -r file; do
    # Blank out string literals, /* */ comments (on one line or several) and
    # // comments, keeping the line numbers.
    sed -E -e 's/"([^"\\]|\\.)*"/""/g' "$file" |
        awk '{
            line = $0; out = ""
            while (line != "") {
                if (in_block) {
                    end = index(line, "*/")
                    if (end == 0) { line = "" } else { line = substr(line, end + 2); in_block = 0 }
                } else {
                    block = index(line, "/*"); rest = index(line, "//")
                    if (rest > 0 && (block == 0 || rest < block)) { out = out substr(line, 1, rest - 1); line = "" }
                    else if (block > 0) { out = out substr(line, 1, block - 1); line = substr(line, block + 2); in_block = 1 }
                    else { out = out line; line = "" }
                }
            }
            print out
        }' |
        grep -nE '(^|[^A-Za-z0-9_:.>])(time|sleep|rand|srand)[[:space:]]*\(' |
        grep -vE '(^|[^A-Za-z0-9_])(void|int|unsigned|std::time_t|time_t)[[:space:]]+(time|sleep|rand|srand)[[:space:]]*\(' |
        sed "s|^|${file#"$root"/}:|"
done)

if [ -n "$calls" ]; then
    echo "$calls"
    echo "unqualified calls of time, sleep, rand or srand: write platform::, std:: or :: before the name"
    exit 1
fi
echo "every call of time, sleep, rand and srand under src/ is qualified"
