#!/bin/bash
# Installs the Debian packages that building, testing and running need.
# Run as root on Debian 12.  Does nothing (and asks apt nothing) when every
# package is already installed.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build g++
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libpam0g-dev libcrypt-dev libncurses-dev ncurses-bin
    iproute2 util-linux procps tmux
    clang libclang-rt-14-dev
    login passwd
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

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
