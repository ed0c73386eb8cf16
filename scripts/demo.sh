#!/bin/bash
# Builds the system, installs it into a staging JXROOT and runs a remote
# login between two test hosts.  Run as root; nothing of the machine's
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

# The demonstration itself: two test hosts that use the staged install, hubd
# on each, and a remote login from host A to host B with conterm (through
# A's hubd, B's hubd and termhost) as user "demo", password "demo".  With a
# terminal on standard input the person types the login and `logout` ends
# the demo; otherwise the login runs scripted and what it shows is printed.
run_demo() {
    echo "== demo"
    HOSTKIT_JXROOT=$JXROOT_STAGED "$BUILD/tests/e2e/e2e_demo"
}

build
install_staged
run_demo
