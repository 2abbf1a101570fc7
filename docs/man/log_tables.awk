# The tables of log lines and problems in tools/zebhost/README.md as a
# help2man include section, so that the manual page and the README say the
# same: each row a tagged paragraph, its first cell the tag, the other cells
# beneath it under their column's heading.
#   awk -f log_tables.awk tools/zebhost/README.md > diagnostics.h2m

function roff(s,    out) {
    gsub(/\\/, "\\\\e", s)
    gsub(/-/, "\\-", s)
    gsub(/\*\*/, "", s)
    out = ""
    while (match(s, /`[^`]*`/)) {
        out = out substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 1, RLENGTH - 2) "\\fR"
        s = substr(s, RSTART + RLENGTH)
    }
    out = out s
    if (out ~ /^[.']/) out = "\\&" out
    return out
}

BEGIN {
    print "[DIAGNOSTICS]"
    print "The plug\\-in's lines start with the task name and the channel number (uwb1,chanNo=1),"
    print "its texts shown as the gateway would, GBK read as UTF\\-8; zebhost's own lines start with"
    print "chan N: and the server, or name no channel when they are about zebhost itself."
}

/^## / { wanted = 0; next }

/^### / {
    heading = substr($0, 5)
    wanted = heading == "The plug-in's lines" || heading == "zebhost's lines" || heading == "The diagnosis"
    columns = 0
    if (wanted) print ".SS \"" roff(heading) "\""
    next
}

wanted && /^\|[-| :]+$/ { next }

wanted && /^\|/ {
    row = $0
    sub(/^\| */, "", row)
    sub(/ *\|$/, "", row)
    n = split(row, cell, / \| /)
    if (columns == 0) {
        columns = n
        for (i = 1; i <= n; i++) head[i] = cell[i]
        next
    }
    print ".TP"
    print roff(cell[1])
    for (i = 2; i <= n; i++) {
        if (i > 2) print ".br"
        print "\\fI" roff(head[i]) ":\\fR " roff(cell[i])
    }
}
