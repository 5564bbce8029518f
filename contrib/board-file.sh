#!/bin/sh
# Writes this board's board file /etc/usb_tools/board at provisioning (as
# root): "id" from the device tree's serial number or, on a board without
# one (QEMU's virt board and many others), from /etc/machine-id; "type" as
# given. It never writes an id that other boards may share: a serial number
# is taken as it is, or refused when a name cannot hold it as it is (no
# character is dropped, so that two serials never fold into one id), or when
# it is shorter than 8 characters or one character repeated (an unset
# serial); a machine id must be systemd's 32 hex digits ("uninitialized",
# at an image's first boot or in a chroot, is refused). Nor does it write an
# invalid type: it stops with a message and leaves the file as it was. The
# file is replaced as a whole, never written through a link.
#
# Check the result on the PC with a copy of the file and a signed package:
#   ut_pack verify --key release.pub --board-file board command.f
#
# Usage: board-file.sh [TYPE [FILE]]   (TYPE recorder-v2, FILE
#        /etc/usb_tools/board by default)
# For tests: BOARD_FILE_SERIAL and BOARD_FILE_MACHINE_ID replace
# /proc/device-tree/serial-number and /etc/machine-id.
type=${1:-recorder-v2}
file=${2:-/etc/usb_tools/board}
serial_file=${BOARD_FILE_SERIAL:-/proc/device-tree/serial-number}
machine_id_file=${BOARD_FILE_MACHINE_ID:-/etc/machine-id}

# 1 to 63 of A-Z a-z 0-9 . _ -, as the daemon reads a name.
valid_name() {
    case $1 in '' | *[!A-Za-z0-9._-]*) return 1 ;; esac
    [ "${#1}" -le 63 ]
}

# True when $1 is one character repeated ("00000000"): a serial never set.
repeated() {
    rest=$1
    first=$(printf '%.1s' "$rest")
    while [ -n "$rest" ]; do
        [ "$(printf '%.1s' "$rest")" = "$first" ] || return 1
        rest=${rest#?}
    done
}

id=
if [ -r "$serial_file" ]; then
    # The property ends in a NUL byte: NUL bytes become line ends, and the
    # trailing ones go with the command substitution. Any byte left that a
    # name cannot hold (a NUL inside, a blank, a line end) refuses it.
    serial=$(tr '\000' '\n' <"$serial_file")
    if [ -n "$serial" ]; then
        if ! valid_name "$serial"; then
            echo "board-file.sh: the serial number holds characters an id cannot hold, or is longer than 63: write $file by hand" >&2
            exit 1
        fi
        if [ "${#serial}" -lt 8 ] || repeated "$serial"; then
            echo "board-file.sh: the serial number $serial cannot tell this board from others: write $file by hand" >&2
            exit 1
        fi
        id=$serial
    fi
fi
if [ -z "$id" ] && [ -r "$machine_id_file" ]; then
    machine_id=$(cat "$machine_id_file")
    case $machine_id in
    *[!0-9a-f]* | '')
        echo "board-file.sh: $machine_id_file holds no machine id (${machine_id:-empty}): run it once the system has its machine id, or write $file by hand" >&2
        exit 1
        ;;
    esac
    if [ "${#machine_id}" -ne 32 ] || repeated "$machine_id"; then
        echo "board-file.sh: $machine_id_file holds no machine id ($machine_id): run it once the system has its machine id, or write $file by hand" >&2
        exit 1
    fi
    id=$machine_id
fi
if [ -z "$id" ]; then
    echo "board-file.sh: no serial number and no machine id: write $file by hand" >&2
    exit 1
fi
if ! valid_name "$type"; then
    echo "board-file.sh: the type must be 1 to 63 of A-Z a-z 0-9 . _ -: $type" >&2
    exit 1
fi
umask 022
mkdir -p "$(dirname "$file")" &&
    printf 'id = %s\ntype = %s\n' "$id" "$type" >"$file.new" &&
    mv -f "$file.new" "$file" || {
    rm -f "$file.new"
    echo "board-file.sh: cannot write $file" >&2
    exit 1
}
echo "board-file.sh: $file: id = $id, type = $type"
