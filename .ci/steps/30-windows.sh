#!/bin/bash
# QuorvexDLL.dll for x64 and x86: cross-builds both with mingw-w64 and runs
# the Windows test hosts (C, C++ and Microsoft-ABI C++) under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 wine32:i386 wine clang lld >/dev/null
installed=$SECONDS

# One Wine server for every test host of both builds, in a prefix of its own.
export WINEDEBUG=-all WINEPREFIX=$PWD/build/wine
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's services inherit the output handles and live as long as the server:
# a log file keeps them off this script's output.
if ! wine wineboot --init </dev/null >"$WINEPREFIX/wineboot.log" 2>&1; then
    cat "$WINEPREFIX/wineboot.log"
    exit 1
fi

for arch in x64 x86; do
    cmake --preset "windows-$arch" >/dev/null
    cmake --build --preset "windows-$arch"
    ctest --preset "windows-$arch"
done
echo "windows: ${installed} s of installs, $((SECONDS - installed)) s of build and tests"
