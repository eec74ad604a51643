#!/bin/sh
# Renders each manual page as man(1) shows it and fails on any warning, and checks that it has
# every section a user looks for. With man-db (Debian): man --warnings -l, which runs groff with its
# warnings on; with mandoc (macOS): mandoc -T lint. Neither: skipped (status 77).
#
#   tools/check-man-pages.sh PAGE...      (CTest runs it on the pages of the build folder's man/)
set -u
export LC_ALL=C.UTF-8 LANG=C.UTF-8
if man --version 2>/dev/null | grep -q '^man [0-9]'; then
    render() { MANROFFSEQ= MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null; }
elif command -v mandoc >/dev/null 2>&1; then
    render() { mandoc -T lint -W warning "$1" 2>&1; }
else
    echo "check-man-pages: SKIPPED, neither man-db nor mandoc is installed"
    exit 77
fi

status=0
for page; do
    warnings=$(render "$page")
    if [ -n "$warnings" ]; then
        printf 'check-man-pages: %s renders with warnings:\n%s\n' "$page" "$warnings" >&2
        status=1
    fi
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
        grep -q "^\.SH $section\$" "$page" || { echo "check-man-pages: $page has no $section section" >&2; status=1; }
    done
    if grep -n '@[A-Z_]*@' "$page" >&2; then
        echo "check-man-pages: $page has placeholders left" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "check-man-pages: $# pages render without warnings, every section in place"
exit $status
