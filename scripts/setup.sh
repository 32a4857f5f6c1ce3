#!/bin/sh
# Installs what the build and the tests need on a Debian machine.
# Idempotent and quick when everything is present.
set -e

need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for p in cmake make ninja-build g++ g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools \
         wine wine64 wine32:i386 xvfb x11-utils libgtest-dev libgmock-dev \
         libbenchmark-dev clang libclang-rt-14-dev libcli11-dev nlohmann-json3-dev \
         zip unzip python3 x11-apps imagemagick; do
    have "$p" || need="$need $p"
done

[ -z "$need" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
echo "setup: installing$need"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q --no-install-recommends $need >/dev/null
echo "setup: done"
