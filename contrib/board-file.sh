#!/bin/sh
# Writes this board's board file /etc/usb_tools/board at provisioning (as
# root): "id" from the device tree's serial number or, on a board without
# one (QEMU's virt board and many others), from /etc/machine-id; "type" as
# given. It never writes an empty or invalid id or type: it stops with a
# message and leaves the file as it was. The file is replaced as a whole,
# never written through a link.
#
# Check the result on the PC with a copy of the file and a signed package:
#   ut_pack verify --key release.pub --board-file board command.f
#
# Usage: board-file.sh [TYPE [FILE]]   (TYPE recorder-v2, FILE
#        /etc/usb_tools/board by default)
type=${1:-recorder-v2}
file=${2:-/etc/usb_tools/board}

# 1 to 63 of A-Z a-z 0-9 . _ -, as the daemon reads a name.
valid_name() {
    case $1 in '' | *[!A-Za-z0-9._-]*) return 1 ;; esac
    [ "${#1}" -le 63 ]
}

id=
if [ -r /proc/device-tree/serial-number ]; then
    # The property ends in a NUL byte; other bytes a name cannot hold go too.
    id=$(tr -dc 'A-Za-z0-9._-' </proc/device-tree/serial-number)
fi
if [ -z "$id" ] && [ -r /etc/machine-id ]; then
    id=$(tr -dc '0-9a-f' </etc/machine-id)
fi
if ! valid_name "$id"; then
    echo "board-file.sh: no usable id (serial number: ${id:-none}); write $file by hand" >&2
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
