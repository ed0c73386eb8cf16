#!/bin/sh
# Rebuilds the installed error files and message file in etc/ from their
# readable sources in scripts/mkrecords.src/.
set -e
cd "$(dirname "$0")/.."
src=scripts/mkrecords.src
py="python3 scripts/mkrecords.py"
$py --base 11000 --gap "Undefined error" $src/errmsg.txt etc/ERRMSG-FILE
$py --base 2000 --gap "Undefined record file error" $src/rfcerrmsg.txt etc/RFCERRMSG-FILE
$py --base 5000 --gap "Undefined list error" $src/rlcerrmsg.txt etc/RLCERRMSG-FILE
$py --base 0 --gap "Unused message" $src/message.txt etc/MESSAGE-FILE
