#!/bin/sh
# Installation step: run as root after the files are in place.
#   postinstall.sh [JXROOT]        (default /usr/VYS)
# Makes the installation group, the log directory, the descriptor-passing
# directories under /dev/vys and /var/run/utmp, and copies the texts of
# JXROOT/etc to /etc.  Existing files and settings are left as they are, so it
# can run any number of times.  VYS_GROUP names the group (default vys).
set -eu

JXROOT=${1:-${JXROOT:-/usr/VYS}}
GROUP=${VYS_GROUP:-vys}

if [ -n "${DESTDIR:-}" ]; then
    echo "postinstall: staging install under DESTDIR, nothing done"
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "postinstall: must run as root" >&2
    exit 1
fi

if ! getent group "$GROUP" >/dev/null; then
    groupadd --system "$GROUP"
    echo "postinstall: group $GROUP created"
fi

# dir PATH MODE OWNER: make a directory if missing and set its owner and mode.
dir() {
    [ -d "$1" ] || mkdir -p "$1"
    chown "$3" "$1"
    chmod "$2" "$1"
}

dir /usr/adm/VYS 0775 "root:$GROUP"
dir /dev/vys 0755 root:root
dir /dev/vys/sock 1770 "root:$GROUP"
dir /dev/vys/t 0755 root:root

if [ ! -e /var/run/utmp ]; then
    : > /var/run/utmp
    chown root:utmp /var/run/utmp 2>/dev/null || chown root:root /var/run/utmp
    chmod 0664 /var/run/utmp
fi

# Texts and sample configuration: copied only where /etc has none.
if [ -d "$JXROOT/etc" ]; then
    for f in "$JXROOT"/etc/*; do
        [ -f "$f" ] || continue
        t=/etc/$(basename "$f")
        if [ ! -e "$t" ]; then
            cp -p "$f" "$t"
            echo "postinstall: $t installed"
        fi
    done
fi
exit 0
