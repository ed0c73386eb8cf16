#!/bin/bash
# Installs the Debian packages that building, testing and running need.
# Run as root on Debian 12.  Does nothing (and asks apt nothing) when every
# package is already installed.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build g++
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libpam0g-dev libcrypt-dev libncurses-dev ncurses-bin libpam-modules libpam-modules-bin
    iproute2 util-linux procps tmux
    clang libclang-rt-14-dev
    login passwd
    netbase lpr
)

# One dpkg-query for all: the names that are fully installed.
installed=" $(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null |
              awk '$2 == "installed" { printf "%s ", $1 }' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
    case "$installed" in
        *" $p "*) ;;
        *) missing+=("$p") ;;
    esac
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: all ${#PACKAGES[@]} packages present"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "deps: missing ${missing[*]}; run as root to install them" >&2
    exit 1
fi

# Another install (unattended upgrades, a second shell) may hold apt's locks:
# wait for it, a few minutes at most, instead of failing at once.
APT_WAIT=${VYS_APT_WAIT:-300}
apt_lock_holders() {
    local f l
    for f in /proc/[0-9]*/fd/*; do
        l=$(readlink "$f" 2>/dev/null) || continue
        case "$l" in
            /var/lib/dpkg/lock|/var/lib/dpkg/lock-frontend|/var/lib/apt/lists/lock|/var/cache/apt/archives/lock)
                f=${f#/proc/}; echo "${f%%/*}" ;;
        esac
    done | sort -u
}
wait_for_apt() {
    local waited=0 holders
    while holders=$(apt_lock_holders); [ -n "$holders" ]; do
        if [ "$waited" -ge "$APT_WAIT" ]; then
            echo "deps: the package manager is still busy after ${APT_WAIT}s (pid $(echo $holders)); try again later" >&2
            exit 1
        fi
        [ $((waited % 30)) = 0 ] &&
            echo "deps: waiting for another package install to finish (pid $(echo $holders))..."
        sleep 5; waited=$((waited + 5))
    done
}

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# lpr brings lpd, which the tests run only inside test hosts: its maintainer
# script must not start the machine's own. A policy that refuses every
# service start holds for the install (unless the machine has one already).
# apt replaces lprng or cups-bsd, which conflict with lpr.
POLICY=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$POLICY" && chmod 755 "$POLICY" && own_policy=1
    trap '[ -n "$own_policy" ] && rm -f "$POLICY"' EXIT
fi
# DPkg::Lock::Timeout also covers a lock taken between the check and the call.
wait_for_apt
apt-get -o DPkg::Lock::Timeout="$APT_WAIT" update -q
wait_for_apt
apt-get -o DPkg::Lock::Timeout="$APT_WAIT" install -y -q --no-install-recommends "${missing[@]}"
