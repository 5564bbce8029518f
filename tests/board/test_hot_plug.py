"""The hot-plug service on the BusyBox board: sticks plugged into the running
board and pulled out of it while the installed daemon (started by its start
file, USB_TOOLS_HOTPLUG=1 in /etc/default/usb_tools) runs its memory watch.
Two boots:

1. the setting on, on a board with a trusted key, one timeline: stick A,
   whose script waits, plugged in 15 s after the start and served in a
   process of its own; stick B plugged in during A's intake and served after
   it; the suite's main grows past the limit while A's script runs, and the
   watch kills the suite meanwhile; stick C with a refused package, left in
   for many passes (tried once), then pulled and plugged in again (tried
   again); stick D, whose reads are throttled, pulled while its package is
   copied.
2. the setting refused on a board without keys, then off on a board with
   keys: the same stick plugged in each time, left alone.

The daemon's sleeps are made 100 times shorter by libfaketime (a pass
takes 50 ms); the scripts of the packages and the scenario keep real time
(BusyBox is static)."""

import hashlib
import re
import subprocess

import pytest

import board

pytestmark = pytest.mark.usefixtures("board_ready")

SPEED = 100
TEMP = "/home/velmarok/ut_temp/"
OWN = "/media/usb_tools_folder"
RECEIPT = "usb_tools_receipt.txt"
ON = "hot-plug service on (USB_TOOLS_HOTPLUG=1): a USB stick plugged in from now on is served"
REFUSED_SETTING = (
    "hot-plug service refused (USB_TOOLS_HOTPLUG=1): this board holds no trusted keys, and any "
    "stick's package would run as root at any moment; put the board's keys in "
    "/etc/usb_tools/keys/, or remove the setting from /etc/default/usb_tools"
)
NO_SIGNATURE = f"package refused: no signature file: {OWN}/command.f.minisig"
STICK_RUNNING = (
    "stick: served on a running board; this receipt is the daemon's last write to it, synced: "
    "a stick that holds this receipt was safe to pull"
)
# The watch's heartbeat while main holds its memory within the limit.
HEARTBEAT = "STATE_CHECK_MEM: [614400]"
PRELUDE = ". /board/board.sh\nmkdir -p /home/velmarok/var\n"

# Stick A's script: its trace on the stick, then it waits until the scenario
# lets it end (at most a minute, by real time: a daemon sped up by
# libfaketime hands its preload down).
SCRIPT_A = f"""#!/bin/sh
unset LD_PRELOAD FAKETIME
stick=$(grep ' {OWN} ' /proc/mounts | cut -d' ' -f1)
{{
    echo "stick: $stick"
    echo "cwd: $(pwd)"
    echo "temp: $(ls {TEMP} | tr '\\n' ' ')"
}} >{OWN}/trace_a.txt
: >/tmp/a_waits
n=0
while [ ! -e /tmp/a_may_end ] && [ "$n" -lt 600 ]; do
    sleep 0.1
    n=$((n + 1))
done
[ -e /tmp/a_may_end ] && echo "ended: let go" >>{OWN}/trace_a.txt
"""
SCRIPT_B = f"""#!/bin/sh
echo "stick: $(grep ' {OWN} ' /proc/mounts | cut -d' ' -f1)" >{OWN}/trace_b.txt
"""
# The scripts of the packages that must never run leave a trace on the board.
SCRIPT_NEVER = "#!/bin/sh\n: >/tmp/{}_ran\n"


# Waits helpers of the scenario: the count of log lines holding a text, and
# a wait until that count passes a number.
COUNTING = """
count() {
    cat $BOARD_USB_TOOLS_LOGS 2>/dev/null | grep -cF -- "$1"
}
more_than() {
    [ "$(count "$1")" -gt "$2" ]
}
# wait_more SECONDS TEXT N
wait_more() {
    board_wait_for $(($1 * 10)) more_than "$2" "$3" || board_note "no more than $3 of: $2"
}
"""

ON_SCENARIO = PRELUDE + board.SUITE_START + COUNTING + f"""
mkdir -p /etc/default
printf 'USB_TOOLS_HOTPLUG=1\\n' >/etc/default/usb_tools
board_usb_tools_start --speed {SPEED}
DAEMON=$BOARD_PID
board_wait_text 60 'hot-plug service on' "$BOARD_USB_TOOLS_LOGS" || board_note "not on"

# A comes 15 s after the daemon's start; its script waits. B is plugged in
# meanwhile.
sleep 15
board_plug_stick a
board_wait_for 900 test -e /tmp/a_waits || board_note "A's script did not start"
board_plug_stick b
board_wait_for 300 test -e /sys/block/sdb || board_note "no sdb"
# The watch goes on while the script runs: a heartbeat, then main grows and
# the watch kills the suite.
wait_more 30 '{HEARTBEAT}' "$(count '{HEARTBEAT}')"
kill -USR1 "$MAIN"
board_wait_text 60 'application [archiver] was killed' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "no kill"
# The suite's programs collected: main's pid names no process from now on.
for pid in $MAIN $JOURNALER $ARCHIVER; do
    board_wait_exit "$pid" 20 || board_note "$pid still runs"
done
board_section during sh -c "test ! -e /tmp/a_may_end && echo 'the script waits';
    kill -0 $DAEMON && echo 'the daemon runs';
    grep -c '^/dev/sd' /proc/mounts; grep ' {OWN} ' /proc/mounts | cut -d' ' -f1"
: >/tmp/a_may_end
board_wait_text 60 'intake of USB stick sdb ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "B not served"

# C's package is refused; C stays in for many passes of the watch (each
# check of the dead main's pid says so), then is pulled and plugged in again.
board_plug_stick c
board_wait_text 60 'intake of USB stick sdc ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "C not served"
wait_more 30 'failed to get rss_memory' "$(($(count 'failed to get rss_memory') + 3))"
board_pull_stick c
board_wait_for 300 test ! -e /sys/block/sdc || board_note "sdc still there"
# QEMU takes a moment before the same stick can come again.
sleep 1
board_plug_stick c
wait_more 60 'intake of USB stick sdc ended' 1

# D's reads are slow: it is pulled while its package is copied.
board_plug_stick d
board_wait_for 600 test -s {TEMP}command.f || board_note "D's copy not seen"
board_pull_stick d
board_wait_text 60 'intake of USB stick sdd ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "D's intake did not end"
# The watch goes on after all of them.
wait_more 30 'failed to get rss_memory' "$(count 'failed to get rss_memory')"
board_section after sh -c "kill -0 $DAEMON && echo 'the daemon runs';
    ls /tmp | grep '_ran$'; ls -A /home/velmarok; ls -A {OWN};
    grep -c '^/dev/sd' /proc/mounts; ls -A {TEMP}"
board_collect "$BOARD_USB_TOOLS_DIR" "$DAEMON"
"""


@pytest.fixture
def keys(ut_pack, tmp_path):
    """A key pair: the folder of the public key (the board's keys folder) and
    the secret key's path, and the key's id."""
    folder = tmp_path / "keys"
    folder.mkdir()
    made = subprocess.run([str(ut_pack), "keygen", "--no-password", str(tmp_path / "maker.sec"),
                           str(folder / "maker.pub")], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    key_id = re.search(r"key id ([0-9A-F]{16})", made.stdout).group(1)
    return folder, tmp_path / "maker.sec", key_id


def make_stick(folder, ut_pack, name, script, secret_key=None, data=None):
    """The image FOLDER/NAME.img of a partitioned stick whose package (signed
    with SECRET_KEY, or not) runs the script SCRIPT, then removes the
    temporary folder; DATA: bytes of one more file of the package."""
    source = folder / f"{name}_package"
    source.mkdir()
    (source / f"{name}.sh").write_text(script)
    (source / "work_list.f").write_text(f"<0001>{{{name}.sh}}\n<0002>{{remove_temp_folder}}\n")
    if data is not None:
        (source / "data.bin").write_bytes(data)
    files = folder / f"{name}_files"
    files.mkdir()
    sign = ["--sign", str(secret_key)] if secret_key else []
    made = subprocess.run([str(ut_pack), "create", *sign, "--scramble", str(source),
                           str(files / "command.f")], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    return board.make_stick(folder / f"{name}.img", "partitioned", files)


@pytest.fixture
def stick_with(ut_pack, tmp_path, keys):
    """stick_with(name, script, signed=True, data=None) -> make_stick's
    image, signed with the key of the fixture keys."""

    def make(name, script, signed=True, data=None):
        return make_stick(tmp_path, ut_pack, name, script, keys[1] if signed else None, data)

    return make


def in_order(found, expected):
    """Each pattern of EXPECTED (a regular expression matching "L message"
    whole) matched by a line of FOUND, in that order; the indexes."""
    at = []
    lines = [f"{level} {message}" for level, message in found]
    start = 0
    for pattern in expected:
        for i in range(start, len(lines)):
            if re.fullmatch(pattern, lines[i]):
                at.append(i)
                start = i + 1
                break
        else:
            raise AssertionError(f"no line {pattern!r} after line {start}:\n" +
                                 "\n".join(lines[start:]))
    return at


def receipt_of(image, tmp_path):
    return board.stick_read(image, "/" + RECEIPT, tmp_path).decode().splitlines()


def running_lines(receipt):
    """The receipt's running-board lines: the seconds the daemon had run,
    the kills' count, the kill lines, the "stick:" line."""
    at = next(i for i, line in enumerate(receipt) if line.startswith("daemon running for: "))
    running = re.fullmatch(r"daemon running for: (?:(\d+) min )?(\d+) s "
                           r"\(since \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\)", receipt[at])
    assert running, receipt[at]
    seconds = int(running[1] or 0) * 60 + int(running[2])
    kills = re.fullmatch(r"kills since start: (\d+)", receipt[at + 1])
    assert kills, receipt
    kill_lines = receipt[at + 2 : at + 2 + int(kills[1])]
    assert receipt[at + 2 + int(kills[1])] == STICK_RUNNING, receipt
    return seconds, int(kills[1]), kill_lines


def make_sticks(make):
    """The sticks of the timeline, made by MAKE(name, script, signed=True,
    data=None): A, B, C (unsigned: refused), D (3 MB, for a slow copy)."""
    return {"a": make("a", SCRIPT_A), "b": make("b", SCRIPT_B),
            "c": make("c", SCRIPT_NEVER.format("c"), signed=False),
            "d": make("d", SCRIPT_NEVER.format("d"), data=bytes(range(256)) * 12288)}


# D's reads, 150 kB/s: the copy of its package takes some 20 s.
D_READ_BPS = 150000


def check_timeline(found, key_id, before_kill, watch, kill):
    """The daemon's log lines (level, message) of the timeline, in order.
    BEFORE_KILL: (pattern, count): at least COUNT lines of the watch while
    A's script runs, up to the kill; WATCH: the pattern of the watch's line
    of each pass (or check) while no main runs; KILL: of its line that finds
    main past the limit. Returns the messages."""
    pid = r"its intake runs in process (\d+)"
    watch = f"E {watch}"
    served = [
        # The start-up phase found no stick; A, plugged in 15 s after the
        # start, in a process of its own.
        f"I {re.escape(ON)}",
        rf"I USB stick sda plugged in: {pid}",
        "I USB_SEARCH PART", "I usb detected", "I usb mounted", "I TASK_SEARCH PART",
        f"I package signed by key id {key_id}, .*",
        "I work list was created", "I TASK_EXECUTE_PART",
        # While A's script runs: the watch's passes, then the kill.
        kill,
        re.escape("W application [main] was killed"),
        re.escape("W application [journaler] was killed"),
        re.escape("W application [archiver] was killed"),
        f"I execute script: {TEMP}a.sh", "I execute function: remove_temp_folder",
        f"I USB stick sda unmounted from {OWN}/", "I USB stick sda may be pulled now",
        "I intake of USB stick sda ended",
        # B, plugged in during A's intake, only now.
        rf"I USB stick sdb plugged in: {pid}",
        "I work list was created", f"I execute script: {TEMP}b.sh",
        "I USB stick sdb may be pulled now", "I intake of USB stick sdb ended",
        # C: refused, then left alone while it stays in, pass after pass.
        rf"I USB stick sdc plugged in: {pid}", f"E {re.escape(NO_SIGNATURE)}",
        "I USB stick sdc may be pulled now", "I intake of USB stick sdc ended",
        watch, watch, watch,
        # Plugged in again: tried again.
        rf"I USB stick sdc plugged in: {pid}", f"E {re.escape(NO_SIGNATURE)}",
        "I USB stick sdc may be pulled now", "I intake of USB stick sdc ended",
        # D: pulled during its copy.
        rf"I USB stick sdd plugged in: {pid}", "I TASK_SEARCH PART",
        r"E failed to copy task file: from \[.*\] to \[.*\]",
        "W USB stick sdd was pulled during its intake", "I intake of USB stick sdd ended",
        # The watch goes on.
        watch,
    ]
    at = in_order(found, served)
    lines = [f"{level} {message}" for level, message in found]
    # The watch's passes went on while A's script ran, before the kill.
    pattern, count = before_kill
    assert sum(bool(re.fullmatch(pattern, line)) for line in lines[at[8]:at[10]]) >= count, \
        lines[at[8]:at[10]]
    messages = [m for _, m in found]
    # Each stick served once each time it was plugged in, each in a process
    # of its own; C's refusal once for each plug-in, never on a later pass.
    plugged = [m.split()[2] for m in messages if " plugged in: its intake runs" in m]
    assert plugged == ["sda", "sdb", "sdc", "sdc", "sdd"], \
        "\n".join(l for l in lines[at[1]:] if not re.fullmatch(watch, l))
    processes = [re.search(pid, m)[1] for m in messages if " plugged in: its intake" in m]
    assert len(set(processes)) == 5, processes
    assert messages.count(NO_SIGNATURE) == 2
    assert not any(m.startswith("USB sticks in at the end of the start-up phase") for m in messages)
    # Nothing of D's package ran.
    assert not any(m.startswith(f"execute script: {TEMP}d.sh") for m in messages)
    return messages


def check_sticks(sticks, packages, messages, key_id, scratch):
    """The sticks after the timeline: A and B taken in, their scripts'
    traces and receipts with the running board's lines; C refused, its
    package left; D as it was."""
    a, b, c, d = (sticks[n] for n in "abcd")
    assert board.stick_names(a) == ["trace_a.txt", RECEIPT]
    trace = board.stick_read(a, "/trace_a.txt", scratch).decode().splitlines()
    assert trace == ["stick: /dev/sda1", "cwd: /var/lib/usb_tools", "temp: a.sh work_list.f ",
                     "ended: let go"], trace
    receipt_a = receipt_of(a, scratch)
    assert "package: taken in" in receipt_a
    assert any(re.fullmatch(f"signature: key id {key_id}, timestamp 20.*", l) for l in receipt_a)
    assert [l for l in receipt_a if l.startswith("row ")] == [
        "row 1: <0001> a.sh: exit status 0", "row 2: <0002> remove_temp_folder: done"]
    seconds_a, kills_a, kill_lines_a = running_lines(receipt_a)
    # A was plugged in 15 s after the daemon's start.
    assert seconds_a >= 15, receipt_a
    # The kill came while A's script ran, before its receipt was written.
    assert kills_a == 1, receipt_a
    (kill,) = kill_lines_a
    memory = re.fullmatch(r"kill: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, main's resident "
                          r"memory (\d+) kB", kill)
    # What the watch found over the limit, as its log line says.
    assert memory and f"used memory = {memory[1]}, can be overflow - need restart main" in \
        messages, kill
    # B: served after A; its receipt says the same kill.
    assert board.stick_names(b) == ["trace_b.txt", RECEIPT]
    assert board.stick_read(b, "/trace_b.txt", scratch) == b"stick: /dev/sdb1\n"
    receipt_b = receipt_of(b, scratch)
    seconds_b, kills_b, kill_lines_b = running_lines(receipt_b)
    assert seconds_b >= seconds_a and (kills_b, kill_lines_b) == (1, kill_lines_a), receipt_b
    # C: refused twice, its package left; the receipt of its last try.
    assert board.stick_names(c) == ["command.f", RECEIPT]
    assert board.stick_read(c, "/command.f", scratch) == packages["c"]
    receipt_c = receipt_of(c, scratch)
    assert "package: refused" in receipt_c and running_lines(receipt_c)[1] == 1
    for image in (a, b, c):
        clean, report = board.stick_fsck(image)
        assert clean, (image.name, report)
    # D: its package as it was, no receipt (the stick was gone).
    assert board.stick_names(d) == ["command.f", "command.f.minisig"]
    assert board.stick_read(d, "/command.f", scratch) == packages["d"]


# The sections "during" and "after" of a timeline: while A's script waited,
# after the kill; and at the end.
DURING = ["the script waits", "the daemon runs", "1", "/dev/sda1"]
# The daemon still runs; no script of C or D ran; nothing is mounted;
# nothing of the packages is left on the board: the temporary folder holds
# its maker's mark alone (it is left, as after a copy that fails at start).
AFTER = (["the daemon runs", "ut_temp", "var", "0", ".usb_tools_made"],
         ["the daemon runs", "var", "0"])


def test_sticks_plugged_into_a_running_board_are_served_one_at_a_time(
    stick_with, keys, tmp_path, armhf_build, armhf_program
):
    armhf_program("usb_tools")
    folder, _, key_id = keys
    sticks = make_sticks(stick_with)
    packages = {n: board.stick_read(sticks[n], "/command.f", tmp_path) for n in "cd"}
    t = board.boot(
        tmp_path / "board", ON_SCENARIO, adds=[(folder, "/etc/usb_tools/keys")],
        usb_tools=armhf_build, suite=armhf_program("tests/fake_app"), memory=1024,
        faketime=True, timeout=300, plug=list(sticks.values()),
        read_bps={sticks["d"]: D_READ_BPS},
    )
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()
    assert t.plugs_asked == ["a", "b", "c", "c", "d"] and t.pulls_asked == ["c", "d"]

    found = [(l.level, l.message) for l in board.log_lines(t.section("log").text)]
    # The heartbeat while main held its memory, then the checks of its pid
    # that names no process.
    messages = check_timeline(
        found, key_id, (re.escape(f"I {HEARTBEAT}"), 1), r"failed to get rss_memory from: /proc/\d+/status",
        r"E used memory = \d+, can be overflow - need restart main")
    assert t.section("exit").lines == ["running"]
    assert t.section("during").lines == DURING
    assert t.section("after").lines in AFTER
    check_sticks(sticks, packages, messages, key_id, tmp_path)


OFF_SCENARIO = PRELUDE + f"""
# The setting on, and no keys: refused; the stick E plugged in is left alone.
mkdir -p /etc/default
printf 'USB_TOOLS_HOTPLUG=1\\n' >/etc/default/usb_tools
board_usb_tools_start --speed {SPEED}
board_wait_text 60 'failed to check memory' "$BOARD_USB_TOOLS_LOGS" || board_note "no watch"
board_plug_stick e
board_wait_for 300 test -e /sys/block/sda || board_note "no sda"
sleep 2
board_section left sh -c "grep -c '^/dev/sd' /proc/mounts; ls -A /home/velmarok"
board_collect "$BOARD_USB_TOOLS_DIR" "$BOARD_PID"
board_pull_stick e
board_wait_for 300 test ! -e /sys/block/sda || board_note "sda still there"

# Keys, and the setting off: E plugged in again 15 s after the start is
# left alone.
mv "$BOARD_USB_TOOLS_DIR/logs" "$BOARD_USB_TOOLS_DIR/logs.refused"
rm -f /run/usb_tools.started
mkdir -p /etc/usb_tools && cp -r /run/ut-keys /etc/usb_tools/keys
printf 'USB_TOOLS_HOTPLUG=0\\n' >/etc/default/usb_tools
started=$(cut -d. -f1 /proc/uptime)
board_usb_tools_start --speed {SPEED}
board_wait_text 60 'failed to check memory' "$BOARD_USB_TOOLS_LOGS" || board_note "no watch"
while [ "$(cut -d. -f1 /proc/uptime)" -lt $((started + 15)) ]; do
    sleep 0.2
done
board_plug_stick e
board_wait_for 300 test -e /sys/block/sda || board_note "no sda"
sleep 2
board_section left sh -c "grep -c '^/dev/sd' /proc/mounts; ls -A /home/velmarok"
board_collect "$BOARD_USB_TOOLS_DIR" "$BOARD_PID"
"""


def test_a_stick_plugged_in_is_left_alone_with_the_setting_refused_or_off(
    stick_with, keys, tmp_path, armhf_build, armhf_program
):
    armhf_program("usb_tools")
    # A package that either board would take in at start.
    e = stick_with("e", SCRIPT_NEVER.format("e"))
    before = hashlib.sha256(e.read_bytes()).hexdigest()
    t = board.boot(tmp_path / "board", OFF_SCENARIO, adds=[(keys[0], "/run/ut-keys")],
                   usb_tools=armhf_build, faketime=True, plug=[e], timeout=200)
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()
    assert t.plugs_asked == ["e", "e"] and t.pulls_asked == ["e"]

    refused, off = ([(l.level, l.message) for l in board.log_lines(s.text)]
                    for s in t.all("log"))
    # Refused, once, and the daemon went on as without it.
    assert [m for m in refused if "hot-plug" in m[1]] == [("E", REFUSED_SETTING)]
    assert ("E", "failed to check memory") in refused
    # Off: not a word of it.
    assert not any("hot-plug" in m or "USB stick" in m for _, m in off), off
    assert refused[0] == ("E", REFUSED_SETTING)
    for found in (refused[1:], off):
        assert found[:2] == [("I", "USB_SEARCH PART"), ("I", "search_usb")], found
        assert not any(" plugged in" in m or m == "usb detected" for _, m in found), found
        # Only the watch's passes after the search (no pid file), and its
        # heartbeat.
        passes = {m for _, m in found[2:]}
        assert passes - {"STATE_CHECK_MEM: [0]"} == {
            "failed to find file: /home/velmarok/var/velmarok.pid",
            "failed to get pid id of main from file", "failed to check memory"}, found
    assert [s.lines for s in t.all("exit")] == [["running"], ["running"]]
    assert [s.lines for s in t.all("left")] == [["0", "var"], ["0", "var"]]
    # The stick was never touched.
    assert hashlib.sha256(e.read_bytes()).hexdigest() == before
