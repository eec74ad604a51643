#!/bin/sh
# Builds the Debian package in a build folder (cpack -G DEB) and checks it as a user would meet it:
# its control fields (the dependencies of every program, the console's curses included), its file
# list, and, unpacked into a scratch root with dpkg -x, each program's --version, its manual page
# and the documents. Run by CTest where dpkg-deb exists; by hand:
#
#   tools/check-package.sh BUILD_DIR VERSION      (e.g. build-release 1.0.0, after make package)
set -eu
build=$1
version=$2
cd "$build"

fail() {
    echo "check-package: $*" >&2
    exit 1
}

rm -f audio-router_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; fail "cpack -G DEB failed"; }
deb=$(ls audio-router_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = audio-router ] || fail "$deb: not the package audio-router"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version), not $version"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "$deb: no dependencies"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$deb: no maintainer"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
programs="audio-router audio-router-sim"
# The console is built where curses is found, and then packaged too.
[ -e "$root/usr/bin/audio-router-console" ] && programs="$programs audio-router-console"
depends=$(dpkg-deb -f "$deb" Depends)
# The package that installed a library, under its path or the other side of the merged /usr.
package_of() {
    for candidate in "$1" "$(readlink -f "$1")" "${1#/usr}" "/usr$1"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | sed 's/:.*//') && [ -n "$owner" ] && {
            echo "$owner"
            return 0
        }
    done
    return 1
}
for program in $programs; do
    answer=$("$root/usr/bin/$program" --version </dev/null) || fail "$program --version failed"
    [ "$answer" = "$program $version" ] || fail "$program --version said '$answer'"
    [ -s "$root/usr/share/man/man1/$program.1" ] || fail "no manual page /usr/share/man/man1/$program.1"
    # The package of every library a packaged program links is among the dependencies
    # (dpkg-shlibdeps found them): libformw, say, comes with libncursesw6.
    if command -v ldd >/dev/null; then
        for path in $(ldd "$root/usr/bin/$program" | sed -n 's/^.* => \(\/[^ ]*\) .*/\1/p'); do
            owner=$(package_of "$path") || fail "$program links $path, which no installed package provides"
            case $owner in libc6 | libgcc-s1 | libstdc++6) continue ;; esac
            echo "$depends" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//' | grep -qx "$owner" ||
                fail "$program links $path of $owner, which Depends ($depends) lacks"
        done
    fi
done
for document in README.md LICENSE CHANGELOG.md; do
    [ -s "$root/usr/share/doc/audio-router/$document" ] || fail "no /usr/share/doc/audio-router/$document"
done
echo "check-package: $build/$deb installs $programs $version with their manual pages and documents"
