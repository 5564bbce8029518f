"""The start-up files of contrib/, on the host: the start script runs the
daemon in its working folder as the process init started, waits before
every start after the first one of a boot, and waits while a USB stick is
arriving, by what it finds in a sysfs of the test's own."""

import os
import pathlib
import shutil
import subprocess

import pytest

import board

pytestmark = pytest.mark.host_only

CONTRIB = board.ROOT / "contrib"
START = CONTRIB / "busybox" / "usb_tools-start"

# Stands in for the daemon: says where it runs and as which process, and
# ends with status 3.
FAKE_DAEMON = """#!/bin/sh
echo "cwd $(pwd)"
echo "pid $$"
echo "journal ${USB_TOOLS_JOURNAL-unset}"
echo "search ${USB_TOOLS_SEARCH-unset}"
echo "hotplug ${USB_TOOLS_HOTPLUG-unset}"
exit 3
"""

# Stands in for sleep(1): records how long it was asked to wait.
FAKE_SLEEP = """#!/bin/sh
echo "$*" >>"$SLEEP_LOG"
"""


@pytest.fixture
def start(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("usb_tools", FAKE_DAEMON), ("sleep", FAKE_SLEEP)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    (tmp_path / "sys" / "bus" / "usb" / "devices").mkdir(parents=True)
    sleeps = tmp_path / "sleeps"
    (tmp_path / "boot_id").write_text("1d2e3f40-0000-4000-8000-000000000001\n")

    def run(work, **env):
        environment = {
            "PATH": f"{bin_dir}:{os.environ['PATH']}",
            "USB_TOOLS_DIR": str(work),
            "USB_TOOLS_DAEMON": str(bin_dir / "usb_tools"),
            "USB_TOOLS_RUN": str(run_dir),
            "USB_TOOLS_SYSFS": str(tmp_path / "sys"),
            "USB_TOOLS_DEFAULTS": str(tmp_path / "default"),
            "USB_TOOLS_BOOT_ID": str(tmp_path / "boot_id"),
            "SLEEP_LOG": str(sleeps),
            **env,
        }
        process = subprocess.Popen(
            ["/bin/sh", str(START)],
            cwd=tmp_path,
            env=environment,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        out, err = process.communicate(timeout=30)
        asked = sleeps.read_text().split() if sleeps.exists() else []
        sleeps.unlink(missing_ok=True)
        return process, out, err, asked

    return run, run_dir


def test_first_start_runs_the_daemon_at_once_in_its_working_folder(start, tmp_path):
    run, run_dir = start
    work = tmp_path / "var" / "lib" / "usb_tools"
    process, out, err, asked = run(work)
    # The daemon is the process init started (exec) and its status is init's.
    assert out.splitlines() == [f"cwd {work}", f"pid {process.pid}", "journal unset",
                                "search unset", "hotplug unset"], err
    assert process.returncode == 3
    assert asked == []
    assert (run_dir / "usb_tools.started").exists()


def test_later_starts_of_a_boot_wait_first(start, tmp_path):
    run, _ = start
    work = tmp_path / "work"
    assert run(work)[3] == []
    process, out, _, asked = run(work)
    assert asked == ["60"]
    assert out.splitlines()[0] == f"cwd {work}" and process.returncode == 3
    assert run(work, USB_TOOLS_RESTART_DELAY="7")[3] == ["7"]


@pytest.mark.parametrize("target_exists", [True, False], ids=["to_a_file", "dangling"])
def test_a_link_under_the_stamp_name_is_no_stamp_and_never_written_through(
    start, tmp_path, target_exists
):
    # Whoever could put a link under the stamp's name: it tells of no
    # earlier start, and it is replaced by the stamp, nothing written or
    # made through it.
    run, run_dir = start
    target = tmp_path / "victim"
    if target_exists:
        target.write_text("precious\n")
    (run_dir / "usb_tools.started").symlink_to(target)
    process, out, err, asked = run(tmp_path / "work")
    assert process.returncode == 3 and out.startswith("cwd "), err
    assert asked == []
    stamp = run_dir / "usb_tools.started"
    assert not stamp.is_symlink() and stamp.is_file()
    if target_exists:
        assert target.read_text() == "precious\n"
    else:
        assert not target.exists() and not target.is_symlink()


@pytest.mark.parametrize(
    "plant",
    ["another_users_file", "another_boots_stamp", "a_folder"],
)
def test_only_a_stamp_of_this_boot_made_by_the_start_counts(start, tmp_path, plant):
    # Without /run the stamp was in /tmp, where the suite's user could make
    # one and delay the boot's first start by a minute.
    run, run_dir = start
    stamp = run_dir / "usb_tools.started"
    if plant == "a_folder":
        stamp.mkdir()
    elif plant == "another_users_file":
        boot = (tmp_path / "boot_id").read_text().strip()
        stamp.write_text(f"boot {boot}\nsticks \n")
        os.chown(stamp, 1000, 1000)
    else:
        stamp.write_text("boot 1d2e3f40-0000-4000-8000-0000000000ff\nsticks \n")
    process, out, err, asked = run(tmp_path / "work")
    assert process.returncode == 3 and out.startswith("cwd "), err
    assert asked == [], f"a planted {plant} delayed the first start"
    # The next start of the boot waits: the script's own stamp counts.
    if plant == "a_folder":
        assert list(stamp.iterdir()) == [], "written into a folder planted at the name"
    else:
        assert stamp.stat().st_uid == os.geteuid()
        assert run(tmp_path / "work")[3] == ["60"]


def test_without_run_the_stamp_is_kept_in_the_working_folder(start, tmp_path):
    run, _ = start
    work = tmp_path / "work"
    assert run(work, USB_TOOLS_RUN=str(tmp_path / "no_run"))[3] == []
    assert (work / "usb_tools.started").is_file()
    assert not (tmp_path / "no_run").exists()
    assert run(work, USB_TOOLS_RUN=str(tmp_path / "no_run"))[3] == ["60"]
    # A new boot: the stamp of the last one tells of no earlier start.
    (tmp_path / "boot_id").write_text("1d2e3f40-0000-4000-8000-000000000002\n")
    assert run(work, USB_TOOLS_RUN=str(tmp_path / "no_run"))[3] == []


def plug_stick(sys_root, name="1-1", number="3", disk="sda"):
    """A stick with its disk, as usb-storage shows it once scanned; its
    device's number on the bus (devnum) is new at each plug-in."""
    device = sys_root / "bus" / "usb" / "devices" / name
    device.mkdir(parents=True, exist_ok=True)
    (device / "devnum").write_text(number + "\n")
    interface = sys_root / "bus" / "usb" / "devices" / f"{name}:1.0"
    shutil.rmtree(interface, ignore_errors=True)
    block = interface / "host0" / "target0:0:0" / "0:0:0:0" / "block" / disk
    block.mkdir(parents=True)
    (interface / "bInterfaceClass").write_text("08\n")
    (interface / "driver").symlink_to(sys_root)


SAME_STICK = ("usb_tools-start: the USB stick of the last start is still in (sda), not searched "
              "again: the memory watch starts at once; plug the stick in again to have it searched")


@pytest.mark.parametrize(
    "second,searched,asked",
    [
        # The stick the daemon could not take in stays: the watch at once.
        (None, False, []),
        # Plugged in again (a new device number), or another stick: searched.
        (("1-1", "4", "sda"), True, ["60"]),
        (("1-2", "5", "sdb"), True, ["60"]),
    ],
    ids=["same_stick", "plugged_in_again", "another_stick"],
)
def test_a_stick_that_stays_in_never_keeps_the_memory_watch_off(
    start, tmp_path, second, searched, asked
):
    run, _ = start
    sys_root = tmp_path / "sys"
    plug_stick(sys_root)
    work = tmp_path / "work"
    process, out, err, _ = run(work, USB_TOOLS_STICK_WAIT="0")
    assert out.splitlines()[3] == "search unset" and SAME_STICK not in err
    # The daemon ended (say, an ext2 stick it could not mount); init starts
    # the script again.
    if second is not None:
        shutil.rmtree(sys_root / "bus" / "usb" / "devices")
        plug_stick(sys_root, *second)
    process, out, err, sleeps = run(work, USB_TOOLS_STICK_WAIT="0", USB_TOOLS_SEARCH="0")
    assert process.returncode == 3 and out.splitlines()[0] == f"cwd {work}", err
    assert sleeps == asked
    if searched:
        assert out.splitlines()[3] == "search unset", "a setting of the environment kept"
        assert SAME_STICK not in err
    else:
        assert out.splitlines()[3] == "search 0"
        assert err.splitlines() == [SAME_STICK]
        # And at every later start while it stays.
        assert run(work, USB_TOOLS_STICK_WAIT="0")[1].splitlines()[3] == "search 0"
    # Under the journal the line is a warning.
    _, _, err, _ = run(work, USB_TOOLS_STICK_WAIT="0", USB_TOOLS_JOURNAL="1")
    if not searched:
        assert err.splitlines() == ["<4>" + SAME_STICK]


def test_a_working_folder_that_cannot_be_made_stops_the_start(start, tmp_path):
    run, run_dir = start
    (tmp_path / "plain_file").write_text("")
    process, out, err, _ = run(tmp_path / "plain_file" / "usb_tools")
    assert process.returncode == 1
    assert out == ""
    assert "cannot work in" in err
    assert not (run_dir / "usb_tools.started").exists()


def test_init_and_systemd_start_the_daemon_from_the_same_working_folder():
    inittab = [
        line
        for line in (CONTRIB / "busybox" / "inittab").read_text().splitlines()
        if line and not line.startswith("#")
    ]
    assert inittab == ["::respawn:/usr/sbin/usb_tools-start"]
    unit = (CONTRIB / "systemd" / "usb_tools.service").read_text().splitlines()
    assert "WorkingDirectory=/var/lib/usb_tools" in unit
    assert "StateDirectory=usb_tools" in unit
    assert "ExecStart=/usr/sbin/usb_tools-start" in unit
    # After udev's coldplug was asked for; the daemon's lines in the journal
    # under its own name.
    assert "After=local-fs.target systemd-udevd.service systemd-udev-trigger.service" in unit
    assert "SyslogIdentifier=usb_tools" in unit
    environment = next(l for l in unit if l.startswith("Environment=")).split("=", 1)[1].split()
    assert sorted(environment) == ["USB_TOOLS_JOURNAL=1", "USB_TOOLS_RESTART_DELAY=0",
                                   "USB_TOOLS_UDEV_SETTLE=1"]
    assert "dir=${USB_TOOLS_DIR:-/var/lib/usb_tools}" in START.read_text().splitlines()
    assert pathlib.Path(START).stat().st_mode & 0o111


@pytest.mark.parametrize(
    "environment,settings,journal",
    [({}, None, "unset"), ({"USB_TOOLS_JOURNAL": "1"}, None, "1"),
     ({"USB_TOOLS_JOURNAL": "1"}, "USB_TOOLS_JOURNAL=0\n", "0"),
     ({}, "USB_TOOLS_JOURNAL=1\n", "1")],
    ids=["unset", "from_the_unit", "settings_turn_it_off", "settings_turn_it_on"],
)
def test_the_journal_setting_reaches_the_daemon(start, tmp_path, environment, settings, journal):
    # The unit's setting, or the settings file's, which overrides it: the
    # daemon reads it from its environment.
    run, _ = start
    if settings is not None:
        (tmp_path / "default").write_text(settings)
    process, out, err, _ = run(tmp_path / "work", **environment)
    assert out.splitlines()[2] == f"journal {journal}", err


@pytest.mark.parametrize(
    "settings,hotplug",
    [(None, "unset"), ("USB_TOOLS_HOTPLUG=1\n", "1"), ("USB_TOOLS_HOTPLUG=0\n", "0")],
    ids=["unset", "on", "off"],
)
def test_the_hot_plug_setting_of_the_settings_file_reaches_the_daemon(
    start, tmp_path, settings, hotplug
):
    # The settings file is sourced, not exported: the daemon, which reads
    # the setting from its environment, sees it only when the start file
    # exports it.
    run, _ = start
    if settings is not None:
        (tmp_path / "default").write_text(settings)
    process, out, err, _ = run(tmp_path / "work")
    assert out.splitlines()[4] == f"hotplug {hotplug}", err


# -- the wait for USB storage that may still be arriving ----------------------

# Stands in for sleep(1) on a clock and in a sysfs of the test's own: moves
# the clock (the file USB_TOOLS_UPTIME reads) on by the time asked, ages
# every USB device's power/connected_duration by as much, and then carries
# out the events of EVENTS that are due: lines "HUNDREDTHS COMMAND", the time
# counted from the clock's start, such as a device that appears or its disk.
FAKE_SLEEP_CLOCK = """#!/bin/sh
echo "$*" >>"$SLEEP_LOG"
read -r up _ <"$CLOCK"
now=$(awk -v a="$up" -v b="$1" 'BEGIN { printf "%.2f", a + b }')
echo "$now 1.00" >"$CLOCK"
ms=$(awk -v b="$1" 'BEGIN { printf "%d", b * 1000 }')
for f in "$SYS"/bus/usb/devices/*/power/connected_duration; do
    [ -f "$f" ] && echo $(($(cat "$f") + ms)) >"$f"
done
elapsed=$(awk -v a="$now" -v s="$CLOCK_START" 'BEGIN { printf "%d", (a - s) * 100 + 0.5 }')
[ -f "$EVENTS" ] || exit 0
while read -r at command; do
    if [ "$at" -le "$elapsed" ]; then
        sh -c "$command"
    else
        echo "$at $command"
    fi
done <"$EVENTS" >"$EVENTS.left"
mv "$EVENTS.left" "$EVENTS"
"""

CLOCK_START = "100.00"


def usb_device(sys_root, name, device_class="00", age_ms=None, driver=True):
    """A USB device in sysfs: bDeviceClass, power/connected_duration when
    AGE_MS is given, and its driver link unless DRIVER is False."""
    device = sys_root / "bus" / "usb" / "devices" / name
    device.mkdir(parents=True)
    (device / "bDeviceClass").write_text(device_class + "\n")
    if age_ms is not None:
        (device / "power").mkdir()
        (device / "power" / "connected_duration").write_text(f"{age_ms}\n")
    if driver:
        (device / "driver").symlink_to(sys_root)
    return device


def usb_interface(sys_root, name, interface_class, disk=False, driver=True):
    """A USB interface in sysfs (bInterfaceClass), bound to a driver unless
    DRIVER is False, with a SCSI host below it and, when asked, the disk
    that usb-storage makes. Returns the disk's folder."""
    interface = sys_root / "bus" / "usb" / "devices" / name
    (interface / "host0").mkdir(parents=True)
    (interface / "bInterfaceClass").write_text(interface_class + "\n")
    if driver:
        (interface / "driver").symlink_to(sys_root)
    block = interface / "host0" / "target0:0:0" / "0:0:0:0" / "block" / "sda"
    if disk:
        block.mkdir(parents=True)
    return block


@pytest.fixture
def clocked(start, tmp_path):
    """clocked(events, settings) -> (process, stdout, stderr lines, sleeps)
    of the start script on the test's clock and sysfs, with EVENTS (pairs of
    hundredths of a second and a shell command) carried out as the clock
    passes their time."""
    run, _ = start
    (tmp_path / "bin" / "sleep").write_text(FAKE_SLEEP_CLOCK)
    clock = tmp_path / "uptime"
    clock.write_text(f"{CLOCK_START} 1.00\n")
    events = tmp_path / "events"

    def go(events_=(), settings=None, **env):
        events.write_text("".join(f"{at} {command}\n" for at, command in events_))
        if settings is not None:
            (tmp_path / "default").write_text(settings)
        process, out, err, sleeps = run(
            tmp_path / "work", CLOCK=str(clock), CLOCK_START=CLOCK_START, EVENTS=str(events),
            SYS=str(tmp_path / "sys"), USB_TOOLS_UPTIME=str(clock), **env)
        # The daemon runs in the end, whatever the wait found.
        assert out.splitlines()[0] == f"cwd {tmp_path / 'work'}" and process.returncode == 3, err
        waited = round(float(clock.read_text().split()[0]) - float(CLOCK_START), 2)
        return err.splitlines(), sleeps, waited

    return go


def said(lines, *texts):
    return len(lines) == len(texts) and all(t in l for t, l in zip(texts, lines))


OLD_HUB_MS = 60000
NO_STICK = "no USB stick after"


@pytest.mark.parametrize(
    "devices,waited,lines,settings",
    [
        # No USB at all, or hubs long settled with nothing on them.
        ([], 0, ["no USB stick after 0.0 s, starting without one"], None),
        ([("usb1", "09", OLD_HUB_MS), ("usb2", "09", OLD_HUB_MS)], 0, [NO_STICK + " 0.0 s"],
         None),
        # A root hub that appeared 1.2 s ago: the rest of the settle time.
        ([("usb1", "09", 1200)], 1.8, [NO_STICK + " 1.8 s"], None),
        # A hub whose age the kernel does not tell: the settle time from
        # the start.
        ([("usb1", "09", None)], 3.0, [NO_STICK + " 3.0 s"], None),
        # A device that is no hub does not hold the start up, whatever its age.
        ([("usb1", "09", OLD_HUB_MS), ("1-1", "00", 10)], 0, [NO_STICK + " 0.0 s"], None),
        # A settle time of the settings file's.
        ([("usb1", "09", 1200)], 8.8, [NO_STICK + " 8.8 s"], "USB_TOOLS_HUB_SETTLE=10\n"),
        ([("usb1", "09", 1200)], 1.8, ["USB_TOOLS_HUB_SETTLE=2.5 is no number of seconds, 3 taken",
                                       NO_STICK + " 1.8 s"], "USB_TOOLS_HUB_SETTLE=2.5\n"),
    ],
    ids=["nothing", "settled_hubs", "young_root_hub", "hub_of_unknown_age", "young_device",
         "settle_set_to_10", "settle_not_a_number"],
)
def test_a_board_without_a_stick_waits_until_its_hubs_have_settled(
    clocked, tmp_path, devices, waited, lines, settings
):
    for name, device_class, age in devices:
        usb_device(tmp_path / "sys", name, device_class, age)
    err, sleeps, clock = clocked(settings=settings)
    assert clock == pytest.approx(waited, abs=0.01)
    assert all(s == "0.2" for s in sleeps) and len(sleeps) == round(waited / 0.2)
    assert said(err, *lines), err


def arriving_stick(sys_root, events, device, at=0):
    """Events that bring the stick DEVICE (its sysfs name, such as "1-1") in
    from AT hundredths on, step by step as the kernel does: the device
    without a driver; bound, with its mass-storage interface (the generic
    driver makes the interfaces before it counts as bound); the interface
    bound to usb-storage; its disk a second later (delay_use). Returns the
    hundredths at which the disk appears."""
    device = sys_root / "bus" / "usb" / "devices" / device
    interface = pathlib.Path(f"{device}:1.0")
    block = interface / "host0" / "target0:0:0" / "0:0:0:0" / "block" / "sda"
    events += [
        (at, f"mkdir -p {device} && echo 00 >{device}/bDeviceClass"),
        (at + 20, f"mkdir -p {interface}/host0 && echo 08 >{interface}/bInterfaceClass && "
                  f"ln -s {sys_root} {device}/driver"),
        (at + 40, f"ln -s {sys_root} {interface}/driver"),
        (at + 140, f"mkdir -p {block}"),
    ]
    return at + 140


def test_a_stick_plugged_in_at_power_on_is_waited_for_through_each_step(clocked, tmp_path):
    # The controller's root hub appeared just now; the stick shows up only
    # 0.6 s later, when nothing of it could be seen at the script's start.
    sys_root = tmp_path / "sys"
    usb_device(sys_root, "usb1", "09", 10)
    events = []
    disk_at = arriving_stick(sys_root, events, "1-1", at=60)
    err, sleeps, clock = clocked(events)
    assert clock == pytest.approx(disk_at / 100, abs=0.01)
    assert said(err, "a USB stick is arriving, waiting up to 15 s in all for its disk",
                "the USB stick's disk is there after 2.0 s"), err


def test_a_stick_behind_a_hub_gets_the_settle_time_again_once_the_hub_is_there(
    clocked, tmp_path
):
    # The hub shows up 2.5 s after the root hub, the stick behind it 2.7 s
    # after the hub: later than the root hub's settle time, within the hub's.
    sys_root = tmp_path / "sys"
    usb_device(sys_root, "usb1", "09", 0)
    devices = sys_root / "bus" / "usb" / "devices"
    hub = devices / "1-1"
    events = [
        (250, f"mkdir -p {hub}/power && echo 09 >{hub}/bDeviceClass && "
              f"echo 0 >{hub}/power/connected_duration && ln -s {sys_root} {hub}/driver"),
    ]
    disk_at = arriving_stick(sys_root, events, "1-1.1", at=520)
    err, _, clock = clocked(events)
    assert clock == pytest.approx(disk_at / 100, abs=0.01)
    assert said(err, "a USB stick is arriving", f"there after {disk_at / 100:.1f} s"), err


@pytest.mark.parametrize(
    "interfaces,disk_after,settings,waited,lines",
    [
        # A stick whose disk is there already: no wait, no word.
        ([("1-1:1.0", "08", True, True)], None, None, 0, []),
        # Interfaces of other classes, bound or not, are not waited for.
        ([("1-1:1.0", "03", False, False), ("1-2:1.0", "e0", False, True)], None, None, 0,
         [NO_STICK]),
        # A disk that appears after 3 s; another stick's disk there already.
        ([("1-1:1.0", "08", False, True)], 300, None, 3.0, ["waiting up to 15 s", "after 3.0 s"]),
        ([("1-1:1.0", "08", True, True), ("1-2:1.0", "08", False, True)], 200, None, 2.0,
         ["waiting up to 15 s", "after 2.0 s"]),
        # A mass-storage interface without a driver yet is waited for too.
        ([("1-1:1.0", "08", False, False)], None, "USB_TOOLS_STICK_WAIT=2\n", 2.0,
         ["no USB stick after 2.0 s"]),
        # A disk that never appears: the bound, 15 s or the one set.
        ([("1-1:1.0", "08", False, True)], None, None, 15.0,
         ["waiting up to 15 s", "no disk of the USB stick after 15.0 s, starting without it"]),
        ([("1-1:1.0", "08", False, True)], None, "USB_TOOLS_STICK_WAIT=4\n", 4.0,
         ["waiting up to 4 s", "no disk of the USB stick after 4.0 s"]),
        ([("1-1:1.0", "08", False, True)], None, "USB_TOOLS_STICK_WAIT=0\n", 0, []),
        ([("1-1:1.0", "08", False, True)], None, "USB_TOOLS_STICK_WAIT=ten\n", 15.0,
         ["no number of seconds, 15 taken", "waiting up to 15 s", "after 15.0 s"]),
    ],
    ids=["disk_there", "other_classes", "disk_after_3_s", "second_stick", "no_driver_yet",
         "never", "wait_set_to_4", "wait_set_to_0", "wait_not_a_number"],
)
def test_the_start_waits_while_a_sticks_disk_is_arriving(
    clocked, tmp_path, interfaces, disk_after, settings, waited, lines
):
    sys_root = tmp_path / "sys"
    usb_device(sys_root, "usb1", "09", OLD_HUB_MS)
    events = []
    for name, interface_class, disk, driver in interfaces:
        block = usb_interface(sys_root, name, interface_class, disk, driver)
        if not disk and disk_after:
            events.append((disk_after, f"mkdir -p {block}"))
    err, _, clock = clocked(events, settings)
    assert clock == pytest.approx(waited, abs=0.01)
    assert said(err, *lines), err


def test_under_systemd_udev_settles_first_within_the_same_bound(clocked, tmp_path):
    # udev takes 5 of the 9 seconds to settle: the wait for the disk gets
    # the 4 left, not 9 again.
    udevadm = tmp_path / "bin" / "udevadm"
    udevadm.write_text('#!/bin/sh\necho "udevadm $*" >>"$SLEEP_LOG"\n'
                       'read -r up _ <"$CLOCK"\n'
                       'awk -v a="$up" \'BEGIN { printf "%.2f 1.00\\n", a + 5 }\' >"$CLOCK"\n')
    udevadm.chmod(0o755)
    usb_device(tmp_path / "sys", "usb1", "09", OLD_HUB_MS)
    usb_interface(tmp_path / "sys", "1-1:1.0", "08", disk=False)
    err, calls, clock = clocked(settings="USB_TOOLS_STICK_WAIT=9\n", USB_TOOLS_UDEV_SETTLE="1")
    assert calls[:3] == ["udevadm", "settle", "--timeout=9"]
    assert clock == pytest.approx(9.0, abs=0.01)
    assert said(err, "waiting up to 9 s", "no disk of the USB stick after 9.0 s"), err
    # Without the unit's setting (BusyBox) udev is left alone.
    err, calls, _ = clocked(settings="USB_TOOLS_STICK_WAIT=2\n")
    assert "udevadm" not in calls


@pytest.mark.parametrize("journal", ["1", None], ids=["journal", "console"])
def test_a_stick_whose_disk_never_came_is_a_warning(clocked, tmp_path, journal):
    # journalctl -p warning shows a stick that was arriving and was missed;
    # on the console the line stays plain.
    usb_device(tmp_path / "sys", "usb1", "09", OLD_HUB_MS)
    usb_interface(tmp_path / "sys", "1-1:1.0", "08", disk=False)
    env = {"USB_TOOLS_JOURNAL": journal} if journal else {}
    err, _, _ = clocked(settings="USB_TOOLS_STICK_WAIT=2\n", **env)
    missed = "usb_tools-start: no disk of the USB stick after 2.0 s, starting without it"
    assert err[-1] == ("<4>" + missed if journal else missed), err
    # The other lines keep the journal's default priority.
    assert not err[0].startswith("<"), err


# -- board-file.sh ------------------------------------------------------------

BOARD_FILE = CONTRIB / "board-file.sh"
MACHINE_ID = "4f0c2b9e8d7a41c3b5e6f70812a3b4c5"


@pytest.mark.parametrize(
    "serial,machine_id,written",
    [
        # A serial number as it is, its trailing NUL gone.
        (b"RX-00042.b\0", MACHINE_ID, "RX-00042.b"),
        # None, or an empty property: the machine id.
        (None, MACHINE_ID + "\n", MACHINE_ID),
        (b"\0", MACHINE_ID, MACHINE_ID),
        # A serial a name cannot hold as it is is refused, never folded:
        # "SN 0001/A" and "SN0001A" would both have been "SN0001A".
        (b"SN 0001/A\0", MACHINE_ID, None),
        (b"SN0001\0A\0", MACHINE_ID, None),
        (b"SN-\xc3\xa40001\0", MACHINE_ID, None),
        (b"SN00001\nA\0", MACHINE_ID, None),
        # Too short, or never set, to tell boards apart.
        (b"1234567\0", MACHINE_ID, None),
        (b"0000000000000000\0", MACHINE_ID, None),
        # systemd's first boot, or a chroot at image build: all such boards
        # would have been "aed".
        (None, "uninitialized\n", None),
        (None, "", None),
        (None, MACHINE_ID[:31] + "\n", None),
        (None, MACHINE_ID.upper() + "\n", None),
        (None, "0" * 32 + "\n", None),
        (None, None, None),
    ],
    ids=["serial", "machine_id", "empty_serial", "blank_and_slash", "nul_inside", "not_ascii",
         "line_end", "short_serial", "zero_serial", "uninitialized", "empty_machine_id",
         "short_machine_id", "upper_case", "zero_machine_id", "neither"],
)
def test_board_file_gets_an_id_no_other_board_shares_or_none(tmp_path, serial, machine_id,
                                                            written):
    env = {"PATH": os.environ["PATH"], "BOARD_FILE_SERIAL": str(tmp_path / "serial"),
           "BOARD_FILE_MACHINE_ID": str(tmp_path / "machine-id")}
    if serial is not None:
        (tmp_path / "serial").write_bytes(serial)
    if machine_id is not None:
        (tmp_path / "machine-id").write_text(machine_id)
    board_file = tmp_path / "etc" / "board"
    board_file.parent.mkdir()
    board_file.write_text("id = before\n")
    run = subprocess.run(["/bin/sh", str(BOARD_FILE), "recorder-v2", str(board_file)], env=env,
                         capture_output=True, text=True)
    if written is None:
        assert run.returncode == 1, run.stdout
        assert "write " + str(board_file) + " by hand" in run.stderr, run.stderr
        assert board_file.read_text() == "id = before\n"
    else:
        assert run.returncode == 0, run.stderr
        assert board_file.read_text() == f"id = {written}\ntype = recorder-v2\n"
    assert sorted(p.name for p in board_file.parent.iterdir()) == ["board"]
