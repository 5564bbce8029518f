"""The board's own helpers for the scenarios (scripts/board/guest/board.sh):
a service runs in its folder until its log shows a text or it ends, and its
sections come back in the transcript in order. The daemon's scenarios are in
test_usb_tools.py."""

import pytest

import board

pytestmark = pytest.mark.usefixtures("board_ready")


def boot(tmp_path, guest, **options):
    transcript = board.boot(tmp_path / "board", ". /board/board.sh\n" + guest, **options)
    assert transcript.completed, transcript.describe()
    assert transcript.problems == [], transcript.describe()
    return transcript


FAKE_SERVICE = """\
# Writes two log files as a service would, then works on or fails.
mkdir -p logs
echo "started in $(pwd)"
echo "first file" >logs/common-01-01-2026-2.log
echo "second file" >logs/common-01-01-2026-10.log
case $1 in
keep)
    echo "work done" >>logs/common-01-01-2026-10.log
    exec sleep 1000
    ;;
fail) exit 1 ;;
esac
"""


def test_service_runs_in_its_folder_until_its_log_shows_the_text_or_it_ends(tmp_path):
    service = tmp_path / "fake_service.sh"
    service.write_text(FAKE_SERVICE)
    t = boot(
        tmp_path,
        """
board_run_logged /var/a 60 "work done" sh /board/fake_service.sh keep
board_note "a returned $?"
board_section ini cat /var/a/c_log.ini
board_run_logged /var/b 60 "work done" sh /board/fake_service.sh fail
board_note "b returned $?"
""",
        adds=[(service, "/board/fake_service.sh")],
    )
    assert t.notes == ["a returned 0", "b returned 1"]
    assert [s.lines for s in t.all("exit")] == [["running"], ["1"]]
    assert t.section("ini").lines[0] == "level = 3"
    keep_log, fail_log = t.all("log")
    # Files in the order of their numbers: 2 before 10.
    assert list(keep_log.files) == [
        "/var/a/logs/common-01-01-2026-2.log",
        "/var/a/logs/common-01-01-2026-10.log",
    ]
    assert keep_log.lines == ["first file", "second file", "work done"]
    assert fail_log.lines == ["first file", "second file"]
    assert [s.lines for s in t.all("output")] == [["started in /var/a"], ["started in /var/b"]]


# A board without a daemon: the stick "first" is plugged in 2 s after the
# scenario starts and pulled out at 10 s by the host's clock; the stick
# "second" (reads throttled) is plugged in and pulled out when the scenario
# asks, while "first" is in.
STICKS_SCENARIO = """
disks() { echo $(ls /sys/block | grep '^sd'); }
board_note "at start: $(disks)"
board_wait_for 300 test -b /dev/sda1 || board_note "no sda1"
board_section first sh -c 'grep -w -e sda -e sda1 /proc/diskstats | awk "{print \\$3}";
    mount -t vfat /dev/sda1 /mnt && cat /mnt/first.txt && umount /mnt'
board_plug_stick second
board_wait_for 300 test -b /dev/sdb || board_note "no sdb"
board_note "both in: $(disks)"
board_section second sh -c 'mount -t vfat /dev/sdb /mnt && cat /mnt/second.txt &&
    echo written on the board >/mnt/written.txt && umount /mnt'
board_pull_stick second
board_wait_for 300 test ! -e /sys/block/sdb
board_note "second pulled: $(disks) $(ls /dev | grep '^sd' | tr '\\n' ' ')"
board_wait_for 600 test ! -e /sys/block/sda
board_note "first pulled: $(disks) $(ls /dev | grep '^sd' | tr '\\n' ' ')"
"""


def test_sticks_plugged_in_and_pulled_out_while_the_board_runs_come_and_go_as_disks(tmp_path):
    first = board.make_stick(tmp_path / "first.img", "partitioned", {"first.txt": "one\n"})
    second = board.make_stick(tmp_path / "second.img", "whole", {"second.txt": "two\n"}, 16)
    t = boot(
        tmp_path,
        STICKS_SCENARIO,
        plug=[(first, 2), second],
        pull=[("first", 10)],
        read_bps={second: 4 * 1024 * 1024},
    )
    assert t.notes == [
        "at start: ",
        "both in: sda sdb",
        "second pulled: sda sda sda1 ",
        "first pulled:  ",
    ]
    assert t.section("first").lines == ["sda", "sda1", "one"]
    assert t.section("second").lines == ["two"]
    assert (t.plugs_asked, t.pulls_asked) == (["second"], ["second"])
    # What the board wrote on a stick plugged in later is in its image.
    assert board.stick_read(second, "/written.txt", tmp_path) == b"written on the board\n"
    assert board.stick_names(second) == ["second.txt", "written.txt"]
    assert board.stick_fsck(second)[0]
    assert board.stick_names(first) == ["first.txt"]
