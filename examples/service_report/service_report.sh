#!/bin/sh
# Service report: copies the recorder's files and settings and usb_tools' own
# log to the USB stick this package came on, with the board's disk usage,
# memory and processes at that moment. usb_tools runs it from its work list
# (row <0001>{service_report.sh}) in its working folder, as root.
#
# On the stick, in service_report/HOST-YYYYMMDD-HHMMSS/:
#   summary.txt        date, uptime, disk usage, memory, processes
#   usb_tools/         the daemon's c_log.ini and logs/
#   velmarok-var.tar   the recorder's files under /home/velmarok/var/
#   settings_main_ut   the memory watch's settings, when there are any
#
# /home/velmarok/var/ belongs to the application suite's user, who can put
# links there to any file of the board or to /proc, FIFOs, and files of any
# size. So that folder is read as its owner, never as root (as nobody when
# root owns it): only what that user may read anyway reaches the stick. tar
# keeps its links as links and names its FIFOs and devices without opening
# them (unpack it with tar or 7-Zip). Every copy is bounded: the whole report
# takes at most LIMIT_KB kB and half of the room the stick had, and the
# reading of the suite's folder at most WALK_SECONDS seconds.
LIMIT_KB=65536
WALK_SECONDS=120
suite=/home/velmarok/var
umask 022

# The stick: the mount point of the first USB disk in the mount table, the
# daemon's own /media/usb_tools_folder or where the system mounted it.
stick=$(awk '$1 ~ /^\/dev\/sd/ { print $2; exit }' /proc/mounts)
if [ -z "$stick" ]; then
    echo "service_report: no USB stick is mounted" >&2
    exit 1
fi
room=$(df -k -P "$stick" | awk 'NR == 2 { print int($4 / 2) }')
[ "${room:-0}" -lt "$LIMIT_KB" ] && LIMIT_KB=${room:-0}
# A folder of its own on the stick, made new: nothing is written through a
# link the stick brought.
if [ -h "$stick/service_report" ]; then
    echo "service_report: $stick/service_report is a link: nothing written" >&2
    exit 1
fi
mkdir -p "$stick/service_report" || exit 1
report=$stick/service_report/$(hostname)-$(date +%Y%m%d-%H%M%S)
mkdir "$report" || exit 1

{
    echo "== service report of $(hostname), $(date)"
    echo "== uptime"
    uptime
    echo "== disk usage (kB)"
    df -k
    echo "== memory (kB)"
    free -k
    echo "== processes (kernel threads left out)"
    ps -o pid,rss,args | awk 'NR == 1 || $2 != 0'
} >"$report/summary.txt" 2>&1

# kB still free for the report.
left() {
    echo $((LIMIT_KB - $(du -sk "$report" | cut -f1)))
}

# copy FILE TO: a plain file of root's own, at most what the report has left.
copy() {
    if [ "$(left)" -le 0 ]; then
        echo "service_report: the report is full: $1 left out" >&2
        return 1
    fi
    head -c "$(($(left) * 1024))" "$1" >"$2"
}

# root_only PATH: true when PATH is root's and no one else can change it (a
# link is not: its owner is not its target's).
root_only() {
    set -- $(stat -c '%u %a %F' "$1" 2>/dev/null)
    [ "$1" = 0 ] && [ $((0$2 & 022)) -eq 0 ] && [ "$3" != symbolic ]
}

status=0
# The daemon's own files, in its working folder (this script's current
# folder): plain files alone, from folders only root can change.
mkdir "$report/usb_tools" || status=1
if root_only . && { [ ! -e logs ] || root_only logs; }; then
    [ -d logs ] && mkdir "$report/usb_tools/logs"
    for f in c_log.ini logs/*; do
        if [ -f "$f" ] && [ ! -h "$f" ]; then
            copy "$f" "$report/usb_tools/$f" || status=1
        fi
    done
else
    echo "service_report: $(pwd) or its logs/ can be changed by others than root: left out" >&2
    status=1
fi
if root_only /home && [ -f /home/settings_main_ut ] && [ ! -h /home/settings_main_ut ]; then
    copy /home/settings_main_ut "$report/settings_main_ut" || status=1
fi

# The suite's folder, read by its owner (tar's status comes out on fd 3).
set -- $(stat -c '%u %g %F' "$suite" 2>/dev/null)
if [ "$3" = directory ]; then
    uid=$1 gid=$2
    [ "$uid" = 0 ] && uid=65534 gid=65534
    limit=$(($(left) * 1024))
    [ "$limit" -gt 0 ] || limit=0
    walk=$({ {
        timeout "$WALK_SECONDS" nsenter -S "$uid" -G "$gid" -- tar -C /home/velmarok -cf - var
        echo $? >&3
    } | head -c "$limit" >"$report/velmarok-var.tar"; } 3>&1)
    if [ "$walk" = 124 ]; then
        echo "service_report: $suite still read after $WALK_SECONDS s: velmarok-var.tar is cut"
        status=1
    elif [ "$(wc -c <"$report/velmarok-var.tar")" -ge "$limit" ]; then
        echo "service_report: velmarok-var.tar cut at $((limit / 1024)) kB"
        status=1
    elif [ "$walk" != 0 ]; then
        status=1
    fi
elif [ -e "$suite" ] || [ -h "$suite" ]; then
    echo "service_report: $suite is not a folder: left out" >&2
    status=1
fi
sync
echo "service_report: $(du -sk "$report" | cut -f1) kB written to $report"
exit $status
