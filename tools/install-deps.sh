#!/bin/sh
# Installs what building and testing need, and only what is missing.
# Debian (as root, or with sudo): apt-get. macOS: Homebrew.
set -eu

if [ "$(uname -s)" = Darwin ]; then
    # check-jsonschema brings Python's jsonschema in an interpreter of its own, which the tests use to
    # check every JSON line against docs/schema/ (tests/CMakeLists.txt finds it). The console links the
    # system's curses (ncurses, with the wide-character calls); libvterm is the terminal emulator that
    # its tests read the screen through. The manual pages are checked with the system's mandoc.
    for formula in cmake nlohmann-json asio googletest google-benchmark socat check-jsonschema libvterm pkg-config; do
        brew list --versions "$formula" >/dev/null 2>&1 || brew install "$formula"
    done
    exit 0
fi

# python3-jsonschema (4.10 on Debian 12; draft 2020-12 since 4.0): the tests check every JSON line
# they see against docs/schema/ (tools/validate-json.py).
# clang: the macOS compile check builds with Clang as well as GCC; clang-14 and its runtime libraries
# (libclang-rt-14-dev holds libFuzzer) build the fuzz targets.
# libncurses-dev: the console's terminal; libvterm-dev: the terminal emulator its tests read the screen through.
# man-db (with groff-base): the tests render each manual page as man(1) shows it.
packages="build-essential cmake pkg-config nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev googletest libbenchmark-dev socat python3 python3-jsonschema clang clang-14 libclang-rt-14-dev libncurses-dev libvterm-dev man-db"
# The arm64 tests (make test-arm64): a cross compiler and qemu-user. Wanted, not required: without
# them that step says so and is skipped.
optional=""
[ "$(uname -m)" = aarch64 ] || optional="g++-aarch64-linux-gnu qemu-user"
# PipeWire: the hardware of audio-router on Linux, and the private server its tests start
# (tests/pipewire/run-server.sh). libpipewire-0.3-dev builds against it; pipewire-bin holds the
# server and the tools the tests drive it with (pw-cli, pw-link, pw-dump, pw-metadata), and brings
# its modules (libpipewire-0.3-modules); libspa-0.2-modules holds the plugins the test graph is
# made of (the null sink, the driver, the converter). Without recommends: no session manager, no
# D-Bus session and no user service come along, so a machine's own audio setup stays as it is.
pipewire_packages="libpipewire-0.3-dev pipewire-bin libspa-0.2-modules"
# bench/process_figures.py measures a JACK server on its dummy driver beside the simulator. Only that
# benchmark uses it: without it the comparison is skipped, so its absence never fails the install.
bench_optional="jackd2"

absent() {
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$package"
    done
}
missing=$(absent $packages)
missing_pipewire=$(absent $pipewire_packages)
missing_optional=$(absent $optional)
missing_bench=$(absent $bench_optional)
[ -z "$missing$missing_pipewire$missing_optional$missing_bench" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
if [ -n "$missing" ]; then
    echo "installing:$missing"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing
fi
if [ -n "$missing_pipewire" ]; then
    echo "installing:$missing_pipewire"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing_pipewire
fi
if [ -n "$missing_optional" ]; then
    echo "installing:$missing_optional"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing_optional ||
        echo "could not install$missing_optional: the arm64 tests will be skipped"
fi
if [ -n "$missing_bench" ]; then
    echo "installing:$missing_bench"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing_bench ||
        echo "could not install$missing_bench: process_figures.py will skip the JACK comparison"
fi
