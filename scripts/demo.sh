#!/bin/bash
# Builds the system, installs it into a staging JXROOT and runs a small
# demonstration on two test hosts.  Run as root; nothing of the machine's
# /etc, /usr/VYS, /usr/adm/VYS or /dev/vys is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build
STAGE=$BUILD/demo-stage          # DESTDIR: the install lands in $STAGE/usr/VYS
JXROOT_STAGED=$STAGE/usr/VYS

build() {
    bash scripts/deps.sh
    echo "== building"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" >/dev/null
}

install_staged() {
    echo "== installing into $JXROOT_STAGED"
    rm -rf "$STAGE"
    DESTDIR=$STAGE cmake --install "$BUILD" --prefix /usr/VYS >/dev/null
}

# The demonstration itself: two test hosts that use the staged install.
run_demo() {
    echo "== demo"
    HOSTKIT_JXROOT=$JXROOT_STAGED "$BUILD/tests/kit/kit_demo"
}

build
install_staged
run_demo
