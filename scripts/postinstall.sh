#!/bin/sh
# Installation step: run as root after the files are in place.
#   postinstall.sh [JXROOT]        (default /usr/VYS)
# Makes the installation group, the log directory, the descriptor-passing
# directories under /dev/vys and /var/run/utmp, sets the set-id programs of
# JXROOT/bin up, and copies the texts and sample configuration files of
# JXROOT/etc to /etc where /etc has none of that name.  Existing files
# and settings are left as they are, so it can run any number of times.
# VYS_GROUP names the group (default vys).
set -eu

JXROOT=${1:-${JXROOT:-/usr/VYS}}
GROUP=${VYS_GROUP:-vys}

# The set-id programs of JXROOT/bin, one a line: the name and how it runs,
#   group  set-group-id to the installation group (group GROUP, mode 2755)
#   root   set-user-id root (owner root:root, mode 4755)
# A program of the list that is not installed is passed over.
SETID_PROGRAMS='
conterm group
ftcli group
kesh group
vys_print group
vyslisten group
hubtrace group
lineidnum group
lineid group
tabler root
jxkill root
'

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

# The group or owner first: changing either clears the set-id bits.
while read -r prog how; do
    [ -n "$prog" ] || continue
    f=$JXROOT/bin/$prog
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    was=$(stat -c '%U:%G %a' "$f")
    case $how in
    group) chgrp "$GROUP" "$f"; chmod 2755 "$f" ;;
    root) chown root:root "$f"; chmod 4755 "$f" ;;
    *) echo "postinstall: $prog: unknown kind of set-id program '$how'" >&2; exit 1 ;;
    esac
    now=$(stat -c '%U:%G %a' "$f")
    [ "$was" = "$now" ] || echo "postinstall: $f $now"
done <<EOF
$SETID_PROGRAMS
EOF

# Texts and sample configuration: copied only where /etc has none.
if [ -d "$JXROOT/etc" ]; then
    for f in "$JXROOT"/etc/*; do
        [ -f "$f" ] || continue
        t=/etc/$(basename "$f")
        if [ ! -e "$t" ]; then
            cp -p "$f" "$t"
            # The users file holds passwords: root's alone, as hubd wants it.
            [ "$(basename "$f")" = USERS-FILE ] && chown root:root "$t" && chmod 0600 "$t"
            echo "postinstall: $t installed"
        fi
    done
fi
exit 0
