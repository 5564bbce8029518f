#!/bin/sh
# The scenario of a boot of the systemd board, run by ut-board.service once
# the system is up: the lines of board.sh's markers, the scenario script
# /board/scenario.sh from /, and systemctl poweroff (an orderly shutdown:
# units stopped, file systems unmounted). A watchdog powers the board off
# at once after the time limit.

. /board/board.sh

# Kernel messages stay out of the scenario's output.
echo 1 >/proc/sys/kernel/printk

limit=$(cat /board/timeout)
(
    sleep "$limit"
    echo "@@ut-board timeout $limit"
    board_section journal journalctl -b --no-pager -o short-monotonic
    echo o >/proc/sysrq-trigger
) &

echo "@@ut-board ready $(cut -d' ' -f1 /proc/uptime)"
cd /
sh /board/scenario.sh
status=$?
echo "@@ut-board exit $status"
systemctl --no-wall --check-inhibitors=no poweroff
