"""The receipt on a real vfat stick: the installed daemon on the emulated
board writes usb_tools_receipt.txt at the top of the stick it mounted
itself; the test reads it back from the stick image as a PC would, after a
clean power-off and after the power was cut."""

import json
import subprocess

import pytest

import board

pytestmark = pytest.mark.usefixtures("board_ready")

SPEED = 100
RECEIPT = "usb_tools_receipt.txt"
TEMP_NAME = "usb_tools_receipt.tmp"
SERVICE_PHASE = "failed to check memory"
PRELUDE = ". /board/board.sh\nmkdir -p /home/velmarok/var\n"

TRACE_SCRIPT = "#!/bin/sh\necho traced >/tmp/trace.txt\nexit 3\n"
WORK_LIST = "<0001>{trace.sh}\n<0002>{remove_temp_folder}\n"
ROWS = ["row 1: <0001> trace.sh: exit status 3", "row 2: <0002> remove_temp_folder: done"]
# The head's lines, in their order, of an unsigned package on a board
# without keys or board file.
HEAD = ["board", "board file", "host", "version", "time", "package", "package size",
        "package checksum", "signature"]
# The start-up phase's information lines of the trace package, in order,
# among others: the receipt's log part holds them whatever else it holds.
WALK = [
    "USB_SEARCH PART",
    "TASK_SEARCH PART",
    "file is crypted, need to repare",
    "CRC of packed is OK",
    "work list was created",
    "TASK_EXECUTE_PART",
    "execute script: /home/velmarok/ut_temp/trace.sh",
    "execute function: remove_temp_folder",
]


@pytest.fixture
def stick(ut_pack, tmp_path):
    """A partitioned vfat stick with a scrambled package of the trace script
    and its work list, and a file of the engineer's."""
    source = tmp_path / "package"
    source.mkdir()
    (source / "trace.sh").write_text(TRACE_SCRIPT)
    (source / "work_list.f").write_text(WORK_LIST)
    files = tmp_path / "stick_files"
    files.mkdir()
    made = subprocess.run(
        [str(ut_pack), "create", "--scramble", str(source), str(files / "command.f")],
        capture_output=True,
        text=True,
    )
    assert made.returncode == 0, made.stderr
    (files / "keep.txt").write_text("kept\n")
    return board.make_stick(tmp_path / "stick.img", "partitioned", files)


@pytest.fixture
def package_lines(ut_pack, tmp_path, stick):
    """The receipt's lines that name the stick's package: its size and the
    checksum it stores, as ut_pack list shows them."""
    package = tmp_path / "stick_files" / "command.f"
    listed = subprocess.run([str(ut_pack), "list", "--json", str(package)],
                            capture_output=True, text=True)
    stored = json.loads(listed.stdout)["checksum"]["stored"]
    return [f"package size: {package.stat().st_size}", f"package checksum: {stored}"]


@pytest.fixture
def run(tmp_path, armhf_build, armhf_program):
    armhf_program("usb_tools")

    def boot(guest, stick):
        t = board.boot(
            tmp_path / "board", PRELUDE + guest, stick=stick, usb_tools=armhf_build, faketime=True
        )
        assert t.completed, t.describe()
        assert t.problems == [] and t.notes == [], t.describe()
        return t

    return boot


def check_whole(text, log_messages, package_lines):
    """A whole receipt of the trace package: header, rows, and the log part
    holding the start-up lines of the walk up to its end; with the daemon's
    log (log_messages, None when the board could not show it), its lines
    are the log's own."""
    assert text.endswith("\n"), text
    lines = text.splitlines()
    at = lines.index("log:")
    assert lines[0] == "usb_tools receipt"
    keys = [line.split(": ", 1)[0] for line in lines[1:10]]
    assert keys == HEAD, text
    assert lines[1:3] == ["board: no id: there is no board file /etc/usb_tools/board",
                          "board file: none"], text
    assert lines[4:5] == ["version: 8"]
    assert lines[6:at] == ["package: taken in", *package_lines, "signature: not checked",
                           *ROWS], text
    part = board.log_messages("\n".join(lines[at + 1 :]) + "\n")
    assert len(part) == len(lines) - at - 1, "every line after 'log:' is a log line"
    assert part[0] == ("I", "USB_SEARCH PART")
    assert part[-1] == ("I", "execute function: remove_temp_folder")
    info = iter(message for level, message in part if level == "I")
    assert all(line in info for line in WALK), part
    # The daemon's log (level 3 on the board) holds the same lines.
    if log_messages is not None:
        assert log_messages[: len(part)] == part
    return lines


def test_receipt_is_read_back_from_the_vfat_stick(run, stick, package_lines, tmp_path):
    t = run(
        f"board_section host hostname\nboard_usb_tools --speed {SPEED} 60 '{SERVICE_PHASE}'\n",
        stick,
    )
    log = board.log_messages(t.section("log").text)
    lines = check_whole(board.stick_read(stick, "/" + RECEIPT, tmp_path).decode(), log,
                        package_lines)
    assert lines[3] == "host: " + t.section("host").lines[0]
    assert board.stick_names(stick) == ["keep.txt", RECEIPT]
    clean, report = board.stick_fsck(stick)
    assert clean, report


CUT_WHEN_IT_APPEARS = f"""
board_usb_tools_start --speed {SPEED}
board_wait_for 600 test -e /media/usb_tools_folder/{RECEIPT} || board_note "no receipt"
board_cut_power
"""

CUT_ONCE_THE_DAEMON_MOVED_ON = f"""
board_usb_tools_start --speed {SPEED}
board_wait_text 60 '{SERVICE_PHASE}' "$BOARD_USB_TOOLS_LOGS" || board_note "no service phase"
board_collect "$BOARD_USB_TOOLS_DIR" "$BOARD_PID"
board_cut_power
"""


@pytest.mark.parametrize(
    "guest, must_be_there",
    [(CUT_WHEN_IT_APPEARS, False), (CUT_ONCE_THE_DAEMON_MOVED_ON, True)],
    ids=["as-soon-as-it-appears", "once-the-daemon-moved-on"],
)
def test_power_cut_leaves_the_whole_receipt_or_none(run, stick, package_lines, tmp_path, guest,
                                                    must_be_there):
    t = run(guest, stick)
    names = board.stick_names(stick)
    assert "command.f" not in names
    if RECEIPT not in names:
        assert not must_be_there, names
        return
    text = board.stick_read(stick, "/" + RECEIPT, tmp_path).decode()
    # Cut before the log could be shown: the receipt's lines are checked
    # against the walk alone.
    log = board.log_messages(t.section("log").text) if t.has_section("log") else None
    check_whole(text, log, package_lines)
    if must_be_there:
        assert TEMP_NAME not in names
