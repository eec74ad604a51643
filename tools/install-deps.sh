#!/bin/sh
# Installs what building and testing need, and only what is missing.
# Debian (as root, or with sudo): apt-get. macOS: Homebrew.
set -eu

if [ "$(uname -s)" = Darwin ]; then
    for formula in cmake nlohmann-json asio googletest google-benchmark socat; do
        brew list --versions "$formula" >/dev/null 2>&1 || brew install "$formula"
    done
    exit 0
fi

# clang-14 and its runtime libraries (libclang-rt-14-dev holds libFuzzer) build the fuzz targets.
packages="build-essential cmake pkg-config nlohmann-json3-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev socat python3 clang-14 libclang-rt-14-dev"
missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing:$missing"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing
