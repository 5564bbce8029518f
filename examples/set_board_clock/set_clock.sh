#!/bin/sh
# A one-off correction for one board: sets the recorder's clock offset to
# the value in offset.txt and notes it in the board's service history. It
# must run on this one unit and only once: a second run would add the
# correction again.
#
# Sign it for the board and with a sequence number higher than any this key
# signed before, so that boards refuse it everywhere else and from its second
# time on (see "For one board, once" in docs/engineer.md):
#   build/ut_pack create --sign release.key --board RX-00042 --sequence 7 \
#       --scramble examples/set_board_clock command.f
#
# usb_tools runs it as root, but /home/velmarok/var/ belongs to the
# application suite's user, who can put links there under any name (to a
# file of root's, to a folder). So the files are written as that user, the
# folder's owner (nobody when root owns it): never as root, and a link there
# leads only where that user may write anyway. Its exit status is 1 when the
# offset or its note could not be written.
here=$(dirname "$0")
suite=/home/velmarok/var

offset=$(cat "$here/offset.txt") || exit 1
case "$offset" in
    ''|*[!0-9-]*) echo "set_clock: offset.txt holds no number"; exit 1 ;;
esac
# The owner, read without following a link; the folder is the suite's, and
# is never made here.
set -- $(stat -c '%u %g %F' "$suite" 2>/dev/null)
if [ "$3" != directory ]; then
    echo "set_clock: $suite is not a folder: clock offset not set"
    exit 1
fi
uid=$1 gid=$2
[ "$uid" = 0 ] && uid=65534 gid=65534
# Written beside its place under a name of its own and renamed into it: a
# power cut leaves the old offset or the new one.
nsenter -S "$uid" -G "$gid" -- sh -c '
    cd "$1" || exit 1
    new=$(mktemp .clock_offset.XXXXXX) || exit 1
    if ! { printf "%s\n" "$2" >"$new" && mv -f -T "$new" clock_offset; }; then
        rm -f "$new"
        echo "set_clock: clock_offset could not be written: clock offset not set"
        exit 1
    fi
    sync
    echo "set_clock: clock offset $2 s"
    if ! echo "$3 clock offset set to $2 s" >>service_history; then
        echo "set_clock: service_history could not be written"
        exit 1
    fi' set_clock "$suite" "$offset" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
