"""The daemon on the board as the field has it: a Debian bookworm armhf image
booted by systemd, udev loading the modules, the daemon installed from its
Debian package with dpkg. Four boots of one root disk, in order:

1. install: the integrator's steps on a fresh image, in the documented
   order (package, board file, key, c_log.ini, start), with a stick holding
   an unsigned package in the board since power-on: nothing looks at it
   before the keys are in place, and the first start refuses it; the
   application suite as systemd units, the memory watch's kill.
2. power-on: a stick present when the board is switched on, but the
   controller's driver loaded by udev only once the unit has started, so
   that the stick is enumerated after the unit's start, and usb-storage
   waits 5 s before it scans (a late stick): taken in, and a clean FAT after
   systemctl poweroff.
3. ext2 at power-on: a stick the daemon cannot mount, in from power-on: the
   first start fails (status 1), systemd starts it again, and the start
   file, finding the same stick, starts the memory watch, which kills the
   suite; the journal's warnings. Then, in the same boot, the hot-plug
   service (USB_TOOLS_HOTPLUG in /etc/default/usb_tools, the unit restarted
   for each setting): off, and refused without keys, a stick plugged in is
   left alone; on, the timeline of test_hot_plug.py (sticks served one at a
   time, the kill during a script, a refused package not tried again, a
   stick pulled during its copy).
4. power cycle: the same package as in boot 2 on a stick present at
   power-on (an ordinary boot): the ledger and the logs of boot 2 are still
   there, the package is refused, and dpkg -r stops the daemon.

A boot takes 30 to 60 seconds under emulation; see docs/board.md."""

import hashlib
import json
import re
import subprocess

import pytest

import board
import test_hot_plug as hot_plug

pytestmark = [pytest.mark.usefixtures("board_ready"), pytest.mark.systemd_board]

WORK = "/var/lib/usb_tools"
RECEIPT = "usb_tools_receipt.txt"
DEBS = "/run/debs"
KEY = "/run/keys/release.pub"
PRIORITY = {"E": 3, "W": 4, "I": 6, "D": 7}

TRACE_SCRIPT = """#!/bin/sh
stick=$(grep '^/dev/sd' /proc/mounts | cut -d' ' -f2 | head -n 1)
echo "ran in $(pwd) from $stick" >"$stick/trace.txt"
echo "traced"
"""
WORK_LIST = "<0001>{trace.sh}\n<0002>{remove_temp_folder}\n"

# The application suite as the integrator's documents show it: one unit a
# program, started under its bare name (ExecStart=@), restarted after the
# memory watch has killed it. fake_app plays all three; main holds more than
# the watch allows.
SUITE_UNIT = """[Unit]
Description=The recorder's {name}

[Service]
ExecStart=@/usr/libexec/ut-board/fake_app {name}{args}
Restart=always
RestartSec=1
"""

# The daemon's sleeps 10 times shorter (libfaketime): its minute before the
# memory watch takes 6 s. A drop-in of this boot; the unit stays as the
# package has it.
SPEED_DROP_IN = """[Service]
Environment=LD_PRELOAD=/lib/faketime/libfaketime.so.1 "FAKETIME=+0 x10" NO_FAKE_STAT=1
"""

# systemd's minute before it starts a failed daemon again, 5 s: a drop-in of
# the boot.
RESTART_DROP_IN = """[Service]
RestartSec=5
"""

# The settings of the test board: an emulated board on a loaded machine is
# slower than any real one, so its hubs get 10 s to show what is plugged in,
# and the start file 60 s in all (usb-storage waits 5 s in boot 2).
DEFAULTS = "USB_TOOLS_STICK_WAIT=60\nUSB_TOOLS_HUB_SETTLE=10\n"

# udev loads the xHCI controller's driver only once usb_tools-start has
# begun (its stamp in /run): the field's race, where udev loads it while the
# unit starts, made certain. The stick, present at power-on, is enumerated
# after the unit has started. The rule's program runs before the driver is
# loaded (80-drivers.rules), and udevadm settle waits for it.
CONTROLLER_RULE = """ACTION=="add", SUBSYSTEM=="pci", ATTR{class}=="0x0c0330", \
RUN+="/bin/sh /board/controller-gate.sh"
"""
CONTROLLER_GATE = """#!/bin/sh
tries=0
while [ ! -e /run/usb_tools.started ] && [ "$tries" -lt 1200 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
echo "@@ut-board attach-stick" >/dev/ttyAMA0
# The host plugs the stick in before the driver is there to see it.
sleep 1
echo "controller $(cut -d' ' -f1 /proc/uptime)" >/run/ut-board-controller
"""

PRELUDE = ". /board/board.sh\n"

# What every boot shows of the daemon: the unit's journal with priorities,
# its warnings and errors alone, and its log files.
JOURNAL = """
board_section journal journalctl -u usb_tools -o json --output-fields=PRIORITY,MESSAGE,SYSLOG_IDENTIFIER --no-pager
board_section warnings journalctl -u usb_tools -p warning -o cat --no-pager
board_section log board_log_files /var/lib/usb_tools
"""


def journal_of(t):
    """(priority, identifier, message) of each entry of the unit's journal."""
    entries = []
    for line in t.section("journal").lines:
        if line.startswith("{"):
            entry = json.loads(line)
            message = entry.get("MESSAGE", "")
            if isinstance(message, list):  # bytes that are no text
                message = bytes(message).decode(errors="replace")
            entries.append((int(entry.get("PRIORITY", 6)), entry.get("SYSLOG_IDENTIFIER"), message))
    return entries


def daemon_lines(t):
    """The daemon's log lines that reached the journal, as board.LogLine,
    with the journal's priority of each."""
    found = []
    for priority, identifier, message in journal_of(t):
        for line in board.log_lines(message):
            found.append((priority, line))
    return found


@pytest.fixture(scope="module")
def systemd_board(tmp_path_factory, debs, ut_pack, armhf_program):
    """The state of the three boots: one root disk, the key pair, the files."""
    work = tmp_path_factory.mktemp("systemd")
    state = {"work": work, "disk": board.make_systemd_disk(work / "disk.qcow2"),
             "ut_pack": ut_pack}
    result = subprocess.run([str(ut_pack), "keygen", "--no-password", str(work / "release.key"),
                             str(work / "release.pub")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    for name, text in (("defaults", DEFAULTS), ("speed.conf", SPEED_DROP_IN),
                       ("restart.conf", RESTART_DROP_IN),
                       ("79-ut-board-controller.rules", CONTROLLER_RULE),
                       ("controller-gate.sh", CONTROLLER_GATE)):
        (work / name).write_text(text)
    for name, args in (("main", " --rss-kb 620000"), ("journaler", ""), ("archiver", "")):
        (work / f"velmarok-{name}.service").write_text(SUITE_UNIT.format(name=name, args=args))
    state["fake_app"] = armhf_program("tests/fake_app")
    state["adds"] = [(debs / "usb-tools_8_armhf.deb", f"{DEBS}/usb-tools_8_armhf.deb"),
                     (debs / "ut-pack_8_armhf.deb", f"{DEBS}/ut-pack_8_armhf.deb"),
                     (work / "release.pub", KEY)]
    return state


def signed_stick(state, name, layout="partitioned"):
    """A stick with the package of the trace script, signed for this board
    (its id from boot 1) with sequence 1."""
    if "id" not in state:
        pytest.fail("boot 1 did not provision the board")
    source = state["work"] / f"{name}_package"
    source.mkdir(exist_ok=True)
    (source / "trace.sh").write_text(TRACE_SCRIPT)
    (source / "work_list.f").write_text(WORK_LIST)
    files = state["work"] / f"{name}_files"
    files.mkdir(exist_ok=True)
    result = subprocess.run(
        [str(state["ut_pack"]), "create", "--sign", str(state["work"] / "release.key"),
         "--board", state["id"], "--sequence", "1", "--scramble", str(source),
         str(files / "command.f")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return board.make_stick(state["work"] / f"{name}.img", layout, files)


INSTALL = PRELUDE + """
# The integrator's steps on a fresh image, in their documented order; a stick
# with an unsigned package has been in the board since power-on.
board_section install sh -c 'mkdir -p /home/velmarok/var &&
    dpkg -i /run/debs/usb-tools_8_armhf.deb /run/debs/ut-pack_8_armhf.deb'
# The package enables its unit and starts nothing: no daemon looks at the
# stick while the keys are not there.
sleep 5
board_section enabled sh -c 'systemctl is-enabled usb_tools; systemctl is-active usb_tools;
    pgrep -x usb_tools || echo "no usb_tools"; grep -c " /media/usb_tools_folder " /proc/mounts'
board_section provision sh -c '/usr/share/doc/usb-tools/examples/board-file.sh &&
    install -d -m 755 /etc/usb_tools/keys &&
    cp /run/keys/release.pub /etc/usb_tools/keys/ &&
    cp /usr/share/doc/usb-tools/examples/c_log.ini /var/lib/usb_tools/ &&
    systemctl start usb_tools'
board_section board_file cat /etc/usb_tools/board
board_section modules_load cat /usr/lib/modules-load.d/usb_tools.conf
# Its first start finds the stick, and the key refuses the unsigned package.
board_wait_text 600 "package refused" "$BOARD_USB_TOOLS_LOGS"

# The suite; once main holds its memory, its pid file is made to look two
# minutes old (no kill while main is younger than 60 s).
systemctl start velmarok-main velmarok-journaler velmarok-archiver
board_wait_for 1200 test -s /home/velmarok/var/velmarok.pid
first_main=$(cat /home/velmarok/var/velmarok.pid)
board_wait_for 600 sh -c 'grep -q VmRSS:.*6[0-9][0-9][0-9][0-9][0-9] /proc/$(cat /home/velmarok/var/velmarok.pid)/status'
board_clock_forward 120
board_wait_text 120 "application [archiver] was killed" "$BOARD_USB_TOOLS_LOGS"
# systemd starts the suite again.
board_wait_for 300 sh -c "test -s /home/velmarok/var/velmarok.pid && ! grep -qx $first_main /home/velmarok/var/velmarok.pid"
board_section suite sh -c "echo $first_main; cat /home/velmarok/var/velmarok.pid;
    systemctl show -p NRestarts --value velmarok-main"
systemctl stop velmarok-main velmarok-journaler velmarok-archiver
""" + JOURNAL


def test_1_install_in_the_documented_order_with_a_stick_in_and_the_kill(systemd_board):
    state = systemd_board
    work = state["work"]
    # An unsigned package that the daemon would take in on a board without
    # keys: its script leaves a trace on the stick.
    source = work / "unsigned_package"
    source.mkdir()
    (source / "trace.sh").write_text(TRACE_SCRIPT)
    (source / "work_list.f").write_text(WORK_LIST)
    files = work / "unsigned_files"
    files.mkdir()
    made = subprocess.run([str(state["ut_pack"]), "create", str(source), str(files / "command.f")],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    stick = board.make_stick(work / "unsigned.img", "partitioned", files)
    adds = state["adds"] + [
        (work / "speed.conf", "/run/systemd/system/usb_tools.service.d/speed.conf"),
        (state["fake_app"], "/usr/libexec/ut-board/fake_app"),
    ] + [(work / f"velmarok-{n}.service", f"/run/systemd/system/velmarok-{n}.service")
         for n in ("main", "journaler", "archiver")]
    t = board.boot_systemd(work / "boot1", INSTALL, state["disk"], stick=stick, adds=adds,
                           faketime=True, memory=1024, timeout=400)
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()

    assert "Setting up usb-tools (8) ..." in t.section("install").lines, t.describe()
    # Enabled, not started, nothing mounted: the stick untouched until the
    # integrator's start.
    assert t.section("enabled").lines[-4:] == ["enabled", "inactive", "no usb_tools", "0"], \
        t.section("enabled").text
    assert t.section("provision").status == 0, t.section("provision").text
    # No serial number in QEMU's device tree: the board file's recipe takes
    # the machine id, a name the daemon reads.
    board_file = t.section("board_file").lines
    assert re.fullmatch(r"id = [0-9a-f]{32}", board_file[0]), board_file
    assert board_file[1:] == ["type = recorder-v2"]
    state["id"] = board_file[0].split(" = ")[1]
    state["board_file"] = t.section("board_file").text
    assert t.section("modules_load").lines[-3:] == ["usb-storage", "uas", "sd_mod"]

    # The first start, with the key in place, refused the unsigned package:
    # it stayed on the stick and its script never ran.
    refused = [l.message for l in board.log_lines(t.section("warnings").text)
               if l.message.startswith("package refused: ")]
    assert len(refused) == 1 and refused[0].startswith("package refused: no signature file"), \
        refused
    assert board.stick_names(stick) == ["command.f", RECEIPT]
    receipt = board.stick_read(stick, "/" + RECEIPT, work).decode()
    assert "signature: refused: no signature file" in receipt, receipt

    # The kill, and systemd's restart of the suite.
    first, now, restarts = t.section("suite").lines
    assert first != now and int(restarts) >= 1, t.section("suite").text

    # The journal has the daemon's lines under its own name, each with the
    # priority of its level, the same lines as the log files.
    lines = daemon_lines(t)
    assert lines, t.section("journal").text
    assert all(priority == PRIORITY[line.level] for priority, line in lines)
    identifiers = {identifier for _, identifier, _ in journal_of(t)}
    assert identifiers <= {"usb_tools", "systemd"}, identifiers
    logged = {(l.level, l.message) for l in board.log_lines(t.section("log").text)}
    assert {(l.level, l.message) for _, l in lines} <= logged
    # journalctl -p warning: the refusal and the kills.
    warnings = [(l.level, l.message) for l in board.log_lines(t.section("warnings").text)]
    for app in ("main", "journaler", "archiver"):
        assert ("W", f"application [{app}] was killed") in warnings, warnings
    assert all(level in "EW" for level, _ in warnings)


POWER_ON = PRELUDE + """
board_wait_for 1200 test -f /media/usb_tools_folder/usb_tools_receipt.txt
board_wait_text 60 "execute function: remove_temp_folder" "$BOARD_USB_TOOLS_LOGS"
sleep 2
board_section timeline sh -c 'cat /run/ut-board-controller; cut -d" " -f1 /proc/uptime'
board_section kernel sh -c 'dmesg | grep -E "usb usb[0-9]: New USB device found|usb [0-9]-[0-9.]+: New USB device found|sda: sda1"'
""" + JOURNAL


def test_2_stick_present_at_power_on_and_enumerated_after_the_unit_started(systemd_board):
    state = systemd_board
    work = state["work"]
    stick = signed_stick(state, "power_on")
    # On the PC: the board file from boot 1 takes this package in.
    (work / "board").write_text(state["board_file"])
    verify = subprocess.run(
        [str(state["ut_pack"]), "verify", "--key", str(work / "release.pub"), "--board-file",
         str(work / "board"), str(work / "power_on_files" / "command.f")],
        capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert f"the board {state['id']} takes it in" in verify.stdout

    adds = [(work / "defaults", "/etc/default/usb_tools"),
            (work / "controller-gate.sh", "/board/controller-gate.sh"),
            (work / "79-ut-board-controller.rules", "/run/udev/rules.d/79-ut-board-controller.rules")]
    t = board.boot_systemd(work / "boot2", POWER_ON, state["disk"], stick=stick,
                           stick_later=True, adds=adds, append="usb-storage.delay_use=5")
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()
    assert t.stick_attached

    # The controller came after the unit's start (its driver waited for the
    # start file's stamp), the stick after the controller.
    kernel = t.section("kernel").lines
    assert len(kernel) == 4, kernel  # usb1, usb2, the stick, its partition
    said = [m for _, ident, m in journal_of(t) if m.startswith("usb_tools-start: ")]
    assert len(said) == 2, said
    assert "a USB stick is arriving, waiting up to 60 s in all for its disk" in said[0]
    waited = re.fullmatch(r"usb_tools-start: the USB stick's disk is there after (\d+\.\d) s",
                          said[1])
    assert waited and 5 <= float(waited[1]) < 60, said
    messages = [l.message for _, l in daemon_lines(t)]
    for expected in ("usb detected", "usb mounted", "work list was created",
                     "sequence 1 of key id", "execute function: remove_temp_folder"):
        assert any(m.startswith(expected) for m in messages), (expected, messages)
    assert t.section("warnings").lines == []

    # systemctl poweroff unmounted the stick: a clean FAT, the package gone,
    # the script's trace and the receipt there.
    clean, report = board.stick_fsck(stick)
    assert clean, report
    assert board.stick_names(stick) == ["trace.txt", RECEIPT]
    trace = board.stick_read(stick, "/trace.txt", work).decode()
    assert trace == f"ran in {WORK} from /media/usb_tools_folder\n"
    receipt = board.stick_read(stick, "/" + RECEIPT, work).decode()
    assert "taken in" in receipt, receipt


# The daemon's lines of this boot in the journal (the log files keep the
# earlier boots' too).
EXT2_AT_POWER_ON = PRELUDE + """
in_journal() {
    journalctl -b -u usb_tools -o cat --no-pager | grep -qF "$1"
}
# The unit's first start found the ext2 stick and ended with status 1;
# systemd started it again, and the start file, finding the same stick,
# started the daemon for its memory watch alone.
board_wait_for 1200 in_journal "USB stick not searched at this start"
systemctl start velmarok-main velmarok-journaler velmarok-archiver
board_wait_for 1200 test -s /home/velmarok/var/velmarok.pid
board_wait_for 600 sh -c 'grep -q VmRSS:.*6[0-9][0-9][0-9][0-9][0-9] /proc/$(cat /home/velmarok/var/velmarok.pid)/status'
board_clock_forward 120
board_wait_for 1200 in_journal "application [archiver] was killed"
board_section state systemctl show -p ActiveState -p NRestarts usb_tools
board_section mounts sh -c 'grep -c "^/dev/sd" /proc/mounts'
systemctl stop velmarok-main velmarok-journaler velmarok-archiver
""" + JOURNAL


# The hot-plug service, after the ext2 story, in the same boot: the ext2
# stick pulled; the daemon started again by the unit for each setting of
# the settings file (kept, and put back at the end for boot 4), without
# main's pid file, so that each pass of the watch says "failed to check
# memory". The log lines of each start are told apart by the count of lines
# before it.
HOT_PLUG = hot_plug.COUNTING + """
cp -p /etc/default/usb_tools /run/usb_tools.defaults 2>/dev/null
restart() {
    systemctl stop usb_tools
    cat $BOARD_USB_TOOLS_LOGS | wc -l >"/run/hot-plug.$1"
    printf 'USB_TOOLS_STICK_WAIT=0\\n%s\\n' "$2" >/etc/default/usb_tools
    rm -f /home/velmarok/var/velmarok.pid
    passes=$(count 'failed to check memory')
    started=$(cut -d. -f1 /proc/uptime)
    systemctl start usb_tools
    wait_more 120 'failed to check memory' "$passes"
}
# logs_since START [END]: the log lines written from the start START on
# (up to the start END).
logs_since() {
    last='$'
    [ -z "$2" ] || last=$(cat "/run/hot-plug.$2")
    cat $BOARD_USB_TOOLS_LOGS | sed -n "$(($(cat "/run/hot-plug.$1") + 1)),${last}p"
}
# A stick with a package plugged in (with the setting off, 15 s after the
# start), left in for six passes, pulled.
left_alone() {
    if [ "$1" = off ]; then
        while [ "$(cut -d. -f1 /proc/uptime)" -lt $((started + 15)) ]; do
            sleep 0.2
        done
    fi
    board_plug_stick e
    board_wait_for 600 test -e /sys/block/sda || board_note "no sda ($1)"
    wait_more 60 'failed to check memory' "$(($(count 'failed to check memory') + 6))"
    board_section "left_$1" sh -c "grep -c '^/dev/sd' /proc/mounts; ls /tmp | grep -c '^e_ran$';
        systemctl is-active usb_tools"
    board_pull_stick e
    board_wait_for 600 test ! -e /sys/block/sda || board_note "sda still there ($1)"
}
board_pull_stick ext2
board_wait_for 600 test ! -e /sys/block/sda || board_note "the ext2 stick is still there"
restart off USB_TOOLS_HOTPLUG=0
left_alone off
mv /etc/usb_tools/keys /run/keys.away
restart refused USB_TOOLS_HOTPLUG=1
left_alone refused
mv /run/keys.away /etc/usb_tools/keys
restart on USB_TOOLS_HOTPLUG=1
DAEMON=$(systemctl show -p MainPID --value usb_tools)
board_wait_text 60 'hot-plug service on' "$BOARD_USB_TOOLS_LOGS" || board_note "not on"
# The suite, main past the limit: each check finds it so, and holds the
# kill back while main is young.
systemctl start velmarok-main velmarok-journaler velmarok-archiver

# A, 15 s after the start; its script waits; B plugged in meanwhile.
while [ "$(cut -d. -f1 /proc/uptime)" -lt $((started + 15)) ]; do
    sleep 0.2
done
board_plug_stick a
board_wait_for 1200 test -e /tmp/a_waits || board_note "A's script did not start"
board_plug_stick b
board_wait_for 600 test -e /sys/block/sdb || board_note "no sdb"
# A check while the script runs; then main's pid file made old: the kill
# (the log holds the kills of the ext2 story already).
board_wait_for 1200 test -s /home/velmarok/var/velmarok.pid
board_wait_for 600 sh -c 'grep -q VmRSS:.*6[0-9][0-9][0-9][0-9][0-9] /proc/$(cat /home/velmarok/var/velmarok.pid)/status'
wait_more 60 'need restart main' "$(count 'need restart main')"
kills=$(count 'application [archiver] was killed')
board_clock_forward 120
wait_more 120 'application [archiver] was killed' "$kills"
systemctl stop velmarok-main velmarok-journaler velmarok-archiver
rm -f /home/velmarok/var/velmarok.pid
board_section during sh -c "test ! -e /tmp/a_may_end && echo 'the script waits';
    kill -0 $DAEMON && echo 'the daemon runs';
    grep -c '^/dev/sd' /proc/mounts; grep ' /media/usb_tools_folder ' /proc/mounts | cut -d' ' -f1"
: >/tmp/a_may_end
board_wait_text 120 'intake of USB stick sdb ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "B not served"

# C's package is refused; C stays in for six passes, is pulled and plugged
# in again.
board_plug_stick c
board_wait_text 120 'intake of USB stick sdc ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "C not served"
wait_more 60 'failed to check memory' "$(($(count 'failed to check memory') + 6))"
board_pull_stick c
board_wait_for 600 test ! -e /sys/block/sdc || board_note "sdc still there"
sleep 1
board_plug_stick c
wait_more 120 'intake of USB stick sdc ended' 1

# D's reads are slow: it is pulled while its package is copied.
board_plug_stick d
board_wait_for 1200 test -s /home/velmarok/ut_temp/command.f || board_note "D's copy not seen"
board_pull_stick d
board_wait_text 120 'intake of USB stick sdd ended' "$BOARD_USB_TOOLS_LOGS" ||
    board_note "D's intake did not end"
wait_more 60 'failed to check memory' "$(count 'failed to check memory')"
board_section after sh -c "kill -0 $DAEMON && echo 'the daemon runs';
    ls /tmp | grep '_ran$'; ls -A /home/velmarok; ls -A /media/usb_tools_folder;
    grep -c '^/dev/sd' /proc/mounts; ls -A /home/velmarok/ut_temp"
board_section hot_plug_state systemctl show -p ActiveState -p MainPID usb_tools
board_section log_off logs_since off refused
board_section log_refused logs_since refused on
board_section log_on logs_since on
# Boot 4 boots with the settings file as it was.
if [ -f /run/usb_tools.defaults ]; then
    cp -p /run/usb_tools.defaults /etc/default/usb_tools
else
    rm -f /etc/default/usb_tools
fi
"""


def test_3_ext2_stick_at_power_on_never_keeps_the_memory_watch_off(systemd_board):
    state = systemd_board
    work = state["work"]
    stick = board.make_stick(work / "ext2.img", "ext2", {"command.f": "x"})
    adds = [
        (work / "speed.conf", "/run/systemd/system/usb_tools.service.d/speed.conf"),
        (work / "restart.conf", "/run/systemd/system/usb_tools.service.d/restart.conf"),
        (state["fake_app"], "/usr/libexec/ut-board/fake_app"),
    ] + [(work / f"velmarok-{n}.service", f"/run/systemd/system/velmarok-{n}.service")
         for n in ("main", "journaler", "archiver")]
    # The sticks of the hot-plug service: signed with the board's key
    # (without a sequence: the ledger is not touched), C unsigned; E for the
    # settings off and refused.
    folder = work / "hot_plug"
    folder.mkdir()

    def make(name, script, signed=True, data=None):
        return hot_plug.make_stick(folder, state["ut_pack"], name, script,
                                   work / "release.key" if signed else None, data)

    sticks = hot_plug.make_sticks(make)
    sticks["e"] = make("e", hot_plug.SCRIPT_NEVER.format("e"))
    state["hot_plug"] = {
        "sticks": sticks, "folder": folder,
        "packages": {n: board.stick_read(sticks[n], "/command.f", folder) for n in "cd"},
        "e": hashlib.sha256(sticks["e"].read_bytes()).hexdigest()}
    t = board.boot_systemd(work / "boot3", EXT2_AT_POWER_ON + HOT_PLUG, state["disk"],
                           stick=stick, adds=adds, faketime=True, memory=1024, timeout=900,
                           plug=list(sticks.values()),
                           read_bps={sticks["d"]: hot_plug.D_READ_BPS})
    state["hot_plug"]["t"] = t
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()

    # The first start failed as it always did; systemd started the daemon
    # again, and it runs: the memory watch.
    status = t.section("state").lines
    assert "ActiveState=active" in status, status
    restarts = int(next(l for l in status if l.startswith("NRestarts=")).split("=")[1])
    assert restarts >= 1, status
    assert t.section("mounts").lines == ["0"]
    # journalctl -p warning: the failed start, as ever, then the watch and
    # its kills.
    warnings = [(l.level, l.message) for l in board.log_lines(t.section("warnings").text)]
    order = [warnings.index(w) for w in [
        ("E", "failed to mount sda1 to /media/usb_tools_folder/"),
        ("E", "error in search usb part"),
        ("W", "USB stick not searched at this start (USB_TOOLS_SEARCH=0): the memory watch "
              "starts"),
        ("W", "application [main] was killed"),
        ("W", "application [journaler] was killed"),
        ("W", "application [archiver] was killed")] if w in warnings]
    assert len(order) == 6 and order == sorted(order), warnings
    # The start file said why, once, at warning priority.
    said = [(p, m) for p, ident, m in journal_of(t) if m.startswith("usb_tools-start: ")]
    assert (4, "usb_tools-start: the USB stick of the last start is still in (sda), not "
               "searched again: the memory watch starts at once; plug the stick in again to "
               "have it searched") in said, said


def test_3_hot_plug_service_set_by_the_settings_file_and_a_restart(systemd_board):
    # Boot 3, after the ext2 story: off, and refused without keys, a stick
    # plugged in is left alone; on, the sticks are served one at a time.
    if "t" not in systemd_board.get("hot_plug", {}):
        pytest.fail("boot 3 did not run")
    state = systemd_board["hot_plug"]
    t = state["t"]
    assert t.completed and t.notes == [], t.describe()
    assert t.plugs_asked == ["e", "e", "a", "b", "c", "c", "d"]
    assert t.pulls_asked == ["ext2", "e", "e", "c", "d"]

    off, refused = (board.log_messages(t.section(f"log_{n}").text) for n in ("off", "refused"))
    assert not any("hot-plug" in m or "USB stick" in m for _, m in off), off
    assert [m for m in refused if "hot-plug" in m[1]] == [("E", hot_plug.REFUSED_SETTING)]
    for found in (off, refused):
        # Six passes and more while the stick was in, and not a look at it.
        assert sum(m == ("E", "failed to check memory") for m in found) >= 6, found
        assert not any(" plugged in" in m or m == "usb detected" for _, m in found), found
    # Nothing mounted, the package's script never ran, the daemon runs.
    assert t.section("left_off").lines == t.section("left_refused").lines == [
        "0", "0", "active"]
    assert hashlib.sha256(state["sticks"]["e"].read_bytes()).hexdigest() == state["e"]

    found = board.log_messages(t.section("log_on").text)
    watch = "failed to check memory"
    # While A's script runs: the checks that hold the kill back (main is
    # young), then the one that kills.
    kill = r"E used memory = \d+, can be overflow - need restart main"
    messages = hot_plug.check_timeline(found, "[0-9A-F]{16}", (kill, 2), watch, kill)
    assert t.section("during").lines == hot_plug.DURING
    assert t.section("after").lines in hot_plug.AFTER
    # The same daemon all along: the unit active, its main process the one
    # started with the setting on.
    assert "ActiveState=active" in t.section("hot_plug_state").lines
    key_id = re.search(r"package signed by key id ([0-9A-F]{16})",
                       "\n".join(messages))[1]
    hot_plug.check_sticks(state["sticks"], state["packages"], messages, key_id, state["folder"])


POWER_CYCLE = PRELUDE + """
board_section kept sh -c 'cat /var/lib/usb_tools/ledger; ls /var/lib/usb_tools/logs'
board_section before board_log_files /var/lib/usb_tools
board_wait_for 1200 test -f /media/usb_tools_folder/usb_tools_receipt.txt
board_wait_text 60 "package refused" "$BOARD_USB_TOOLS_LOGS"
sleep 2
""" + JOURNAL + """
# A script of a work list runs in the unit's control group, as this one
# does: stopping the unit (dpkg -r here) ends the daemon, never the script.
sh -c 'echo $$ >/sys/fs/cgroup/system.slice/usb_tools.service/cgroup.procs &&
    sleep 3 && echo finished >/root/script_after_stop' &
sleep 1
board_section remove dpkg -r usb-tools ut-pack
board_section after_remove sh -c 'systemctl is-active usb_tools; pgrep -x usb_tools || echo "no usb_tools";
    ls /etc/systemd/system/multi-user.target.wants/usb_tools.service 2>/dev/null || echo "no link"'
board_wait_for 100 test -s /root/script_after_stop
board_section script_after_stop sh -c 'cat /root/script_after_stop 2>/dev/null || echo "ended with the unit"'
"""


def test_4_power_cycle_keeps_ledger_and_logs_and_dpkg_r_stops_the_daemon(systemd_board):
    state = systemd_board
    work = state["work"]
    stick = signed_stick(state, "power_cycle")
    t = board.boot_systemd(work / "boot4", POWER_CYCLE, state["disk"], stick=stick)
    assert t.completed, t.describe()
    assert t.problems == [] and t.notes == [], t.describe()

    # What boot 2 wrote survived its power-off: the ledger's line and the
    # log lines of the intake.
    kept = t.section("kept").lines
    assert re.fullmatch(r"[0-9A-F]{16} 1", kept[0]), kept
    before = [l.message for l in board.log_lines(t.section("before").text)]
    assert any(m.startswith("sequence 1 of key id") for m in before), before

    refused = [l.message for l in board.log_lines(t.section("warnings").text)
               if l.message.startswith("package refused: ")]
    assert refused and re.fullmatch(
        r"package refused: sequence 1 of key id [0-9A-F]{16}; this board has taken in 1",
        refused[0]), refused
    assert board.stick_names(stick) == ["command.f", "command.f.minisig", RECEIPT]

    assert t.section("remove").status == 0, t.section("remove").text
    after = t.section("after_remove").lines
    assert after[-2:] == ["no usb_tools", "no link"], after
    assert after[0] in ("inactive", "unknown"), after
    assert t.section("script_after_stop").lines == ["finished"]
    clean, report = board.stick_fsck(stick)
    assert clean, report
