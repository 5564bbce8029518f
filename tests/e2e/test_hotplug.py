"""Hot-plug service: sticks plugged into a running board (USB_TOOLS_HOTPLUG=1
on a board with trusted keys), served in a process of their own while the
memory watch goes on: the setting and its refusals, one intake at a time,
each stick once per plugging, and the receipt of a running board.

A stick is plugged as the system mounts one (Board.plug): a tmpfs from
/dev/sdX1 at /media/sdX, then the disk in the device list. The board has no
main application: each pass of the watch says "failed to check memory", and
the tests count those lines to know that passes went by."""

import fcntl
import json
import re
import subprocess

import pytest

import harness
from harness import DISK_SDB, LOOP, MMC, PART_SDB1, Stick, own_pids_usable, script

PASS = "failed to check memory"
ON = "hot-plug service on (USB_TOOLS_HOTPLUG=1): a USB stick plugged in from now on is served"
REFUSED = ("hot-plug service refused (USB_TOOLS_HOTPLUG=1): this board holds no trusted keys, "
           "and any stick's package would run as root at any moment; put the board's keys in "
           "/etc/usb_tools/keys/, or remove the setting from /etc/default/usb_tools")
PLUGGED = re.compile(r"^USB stick (sd\w) plugged in: its intake runs in process \d+$")
RECEIPT = "usb_tools_receipt.txt"


def plugged(disk):
    return re.compile(rf"^USB stick {disk} plugged in: its intake runs in process \d+$")


def may_be_pulled(disk):
    return f"USB stick {disk} may be pulled now"


def ended(disk):
    return f"intake of USB stick {disk} ended"


@pytest.fixture(scope="module")
def keys(tmp_path_factory, build_dir):
    d = tmp_path_factory.mktemp("keys")
    for name in ("board", "other"):
        subprocess.run([build_dir / "ut_pack", "keygen", "--no-password", d / f"{name}.sec",
                        d / f"{name}.pub"], check=True, capture_output=True)
    return d


@pytest.fixture
def package(tmp_path, build_dir, keys):
    """package(script body, signer="board") -> the stick's files: a package
    whose work list runs the script, and its signature."""
    count = [0]

    def make(body="echo ran >> /home/runs\n", signer="board"):
        count[0] += 1
        src = tmp_path / f"src{count[0]}"
        src.mkdir()
        (src / "work_list.f").write_text("<0001>{job.sh}\n")
        (src / "job.sh").write_text(script(body))
        pkg = tmp_path / f"out{count[0]}" / "command.f"
        pkg.parent.mkdir()
        for args in (["create", "--scramble", src, pkg], ["sign", keys / f"{signer}.sec", pkg]):
            r = subprocess.run([build_dir / "ut_pack", *map(str, args)], capture_output=True,
                               text=True)
            assert r.returncode == 0, r.stderr
        return {"command.f": pkg.read_bytes(),
                "command.f.minisig": (pkg.parent / "command.f.minisig").read_bytes()}
    return make


@pytest.fixture
def running(board, keys):
    """running(env=..., with_keys=True, **board options) -> a started board
    in its own pid namespace, in its service phase; env defaults to the
    setting on."""
    why = own_pids_usable()
    if why:
        harness.cannot_run(why)

    def make(env=None, with_keys=True, before=None, started=None, **kwargs):
        kwargs.setdefault("diskstats", (MMC, LOOP))
        b = board(own_pids=True, dev_nodes=(),
                  env={"USB_TOOLS_HOTPLUG": "1"} if env is None else env,
                  keys={"board.pub": (keys / "board.pub").read_text()} if with_keys else None,
                  **kwargs)
        if before is not None:
            before(b.open())
        b.start()
        b.wait_for(started or (before is None and PASS or "search_usb"))
        return b
    return make


def passes(b):
    return len([m for m in b.messages() if m == PASS])


def wait_passes(b, more=3):
    """Waits until `more` passes of the watch went by from now."""
    b.wait_for(PASS, count=passes(b) + more)


def messages_of(b, pattern):
    return [m for m in b.messages() if harness._matches(pattern, m)]


@pytest.mark.parametrize("env,with_keys,line", [
    ({"USB_TOOLS_HOTPLUG": "1"}, True, ("I", ON)),
    ({}, True, None),
    ({"USB_TOOLS_HOTPLUG": "0"}, True, None),
    ({"USB_TOOLS_HOTPLUG": "yes"}, True,
     ("W", "USB_TOOLS_HOTPLUG=yes is neither 1 nor 0: hot-plug service off")),
    ({"USB_TOOLS_HOTPLUG": "1"}, False, ("E", REFUSED)),
], ids=["on", "unset", "off", "not_a_value", "no_keys"])
def test_the_setting_and_its_condition(running, package, env, with_keys, line):
    b = running(env=env, with_keys=with_keys)
    said = [(l.level, l.message) for l in b.log() if "hot-plug" in l.message or
            "USB_TOOLS_HOTPLUG" in l.message]
    assert said == ([line] if line else [])
    stick = b.plug("sdc", package())
    served = line is not None and line[0] == "I"
    if served:
        b.wait_for(may_be_pulled("sdc"))
        assert not (stick / "command.f").exists()
        assert (b.home / "runs").read_text() == "ran\n"
    else:
        wait_passes(b, 5)
        assert messages_of(b, PLUGGED) == []
        assert (stick / "command.f").exists()
        assert not (b.home / "runs").exists()
        assert not (stick / RECEIPT).exists()


def test_stick_plugged_in_is_served_while_the_watch_goes_on(running, package):
    b = running()
    stick = b.plug("sdc", package("""
        while [ ! -e /home/go ]; do sleep 0.01; done
        echo ran >> /home/runs
    """))
    b.wait_for(plugged("sdc"))
    b.wait_for("TASK_EXECUTE_PART")
    # The script waits; the watch's passes go on meanwhile.
    wait_passes(b, 4)
    assert not (b.home / "runs").exists()
    (b.home / "go").write_text("")
    b.wait_for(ended("sdc"))
    assert (b.home / "runs").read_text() == "ran\n"
    assert not (stick / "command.f").exists() and not (stick / "command.f.minisig").exists()
    said = [m for m in b.messages() if "USB stick sdc" in m or m.startswith("execute script")]
    assert [m if not PLUGGED.match(m) else "plugged" for m in said] == [
        "plugged", "execute script: /home/velmarok/ut_temp/job.sh", may_be_pulled("sdc"),
        ended("sdc")]
    receipt = (stick / RECEIPT).read_text()
    head = receipt.split("\nrow 1:")[0] + "\n"
    assert "\npackage: taken in\n" in head
    assert re.search(r"\ndaemon running for: (\d+ \w+ )*\d+ \w+ \(since \d\d\.\d\d\.\d{4} "
                     r"\d\d:\d\d:\d\d\)\n", head), head
    assert "\nkills since start: 0\n" in head and "\nkill: " not in head
    assert "\nstick: served on a running board; this receipt is the daemon's last write to " \
           "it, synced: a stick that holds this receipt was safe to pull\n" in head
    assert "row 1: <0001> job.sh: exit status 0\n" in receipt
    # The intake's own lines, not the watch's.
    part = receipt.split("\nlog:\n")[1]
    assert "USB_SEARCH PART" in part and "TASK_EXECUTE_PART" in part
    assert PASS not in part
    assert b.running()


def test_stick_in_at_the_end_of_the_start_up_phase_is_not_served(running, package):
    # The start files found the stick of their last start still in: no
    # search. The stick stays as it is, its package unrun.
    files = package()
    b = running(env={"USB_TOOLS_HOTPLUG": "1", "USB_TOOLS_SEARCH": "0"}, diskstats=(MMC, DISK_SDB, PART_SDB1, LOOP),
                stick=Stick(files))
    b.wait_for("USB sticks in at the end of the start-up phase, served only when plugged in "
               "again: sdb")
    wait_passes(b, 5)
    assert messages_of(b, PLUGGED) == []
    assert not (b.home / "runs").exists()


def test_refused_package_is_tried_again_only_when_plugged_in_again(running, package):
    b = running()
    stick = b.plug("sdc", package(signer="other"))
    b.wait_for(may_be_pulled("sdc"))
    b.wait_for(ended("sdc"))
    wait_passes(b, 5)
    assert len(messages_of(b, plugged("sdc"))) == 1
    assert (stick / "command.f").exists()
    assert "\npackage: refused\n" in (stick / RECEIPT).read_text()
    # Pulled, seen gone, plugged in again: served once more.
    files = {name: (stick / name).read_bytes() for name in ("command.f", "command.f.minisig")}
    b.pull("sdc")
    wait_passes(b, 2)
    b.plug("sdc", files)
    b.wait_for(may_be_pulled("sdc"), count=2)
    assert len(messages_of(b, plugged("sdc"))) == 2
    assert not (b.home / "runs").exists()


@pytest.mark.parametrize("at_plug,after,intakes", [
    # The kernel lists a disk it is still adding before its number can be
    # read: the number read later is the same stick.
    (None, "next", 1),
    # A number that can no longer be read: the same stick.
    ("next", None, 1),
    # A new number under the same name, never out of the list (pulled and
    # plugged in again between two passes): a new stick.
    ("next", "next", 2),
], ids=["unread_then_read", "read_then_unread", "new_number"])
def test_a_stick_is_new_only_by_a_new_sequence_number(running, package, at_plug, after,
                                                        intakes):
    b = running()
    b.plug("sdc", package(signer="other"), sequence=at_plug)
    b.wait_for(ended("sdc"))
    b.set_sequence("sdc", after)
    wait_passes(b, 5)
    b.wait_for(ended("sdc"), count=intakes)
    wait_passes(b, 5)
    assert len(messages_of(b, plugged("sdc"))) == intakes


def test_second_stick_during_an_intake_is_served_after_it(running, package):
    b = running()
    b.plug("sdc", package("""
        while [ ! -e /home/go ]; do sleep 0.01; done
        echo first >> /home/runs
    """))
    b.wait_for(plugged("sdc"))
    b.wait_for("TASK_EXECUTE_PART")
    second = b.plug("sdd", package("echo second >> /home/runs\n"))
    wait_passes(b, 4)
    assert messages_of(b, plugged("sdd")) == []
    (b.home / "go").write_text("")
    b.wait_for(may_be_pulled("sdd"))
    assert (b.home / "runs").read_text() == "first\nsecond\n"
    events = [m for m in b.messages() if harness._matches(PLUGGED, m) or
              m.startswith("intake of USB stick")]
    assert [PLUGGED.match(m)[1] if PLUGGED.match(m) else m for m in events] == [
        "sdc", ended("sdc"), "sdd"] + ([ended("sdd")] if len(events) == 4 else [])
    assert not (second / "command.f").exists()


def test_receipt_of_a_running_board_names_the_kills_since_start(running, package, build_dir):
    # main above the memory limit: the watch kills it before the stick comes.
    fake_app = build_dir / "tests" / "fake_app"
    kb = 614404
    apps = []

    def start_main(b):
        apps.append(b.spawn(fake_app, "--vmrss-kb", kb, argv0="main"))
        assert re.fullmatch(r"ready \d+ \d+", apps[0].line())

    b = running(env={"USB_TOOLS_HOTPLUG": "1", "NO_FAKE_STAT": "1"}, before=start_main)
    b.wait_for("application [main] was killed")
    stick = b.plug("sdc", package())
    b.wait_for(may_be_pulled("sdc"))
    head = (stick / RECEIPT).read_text().split("\nrow 1:")[0] + "\n"
    assert "\nkills since start: 1\n" in head, head
    assert re.search(r"\nkill: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d, main's resident memory "
                     rf"{kb} kB\n", head), head
    # ut_pack shows them as the receipt holds them, in its text and in --json.
    kill = re.search(r"\n(kill: [^\n]*)\n", head)[1]
    said = subprocess.run([build_dir / "ut_pack", "receipt", stick / RECEIPT],
                          capture_output=True, text=True)
    assert said.returncode == 0, said.stderr
    for line in (kill, "kills since start: 1", "stick: served on a running board"):
        assert line in said.stdout, said.stdout
    read = json.loads(subprocess.run([build_dir / "ut_pack", "receipt", "--json", stick / RECEIPT],
                                     capture_output=True, text=True, check=True).stdout)
    pairs = [tuple(p) for p in read["head"]]
    assert ("kills since start", "1") in pairs and tuple(kill.split(": ", 1)) in pairs, pairs
    assert [k for k, _ in pairs].count("daemon running for") == 1


def test_stick_pulled_during_its_intake_is_said_and_the_watch_goes_on(running, package):
    b = running()
    b.plug("sdc", package("""
        while [ ! -e /home/go ]; do sleep 0.01; done
        echo ran >> /home/runs
    """))
    b.wait_for("TASK_EXECUTE_PART")
    b.pull("sdc")
    (b.home / "go").write_text("")
    b.wait_for(ended("sdc"))
    said = [m for m in b.messages() if "sdc" in m or m.startswith("failed to write receipt")]
    assert said[-3:] == [
        "failed to write receipt /media/sdc/usb_tools_receipt.txt: the stick is no longer there",
        "USB stick sdc was pulled during its intake",
        ended("sdc"),
    ], said
    assert may_be_pulled("sdc") not in said
    wait_passes(b, 3)
    assert b.running()


def test_intake_of_a_stopped_daemon_is_never_joined_by_another(running, package):
    # The intake of a stick plugged in before a stop still runs (its
    # process holds the claim on usb_tools.lock): the next daemon neither
    # searches the stick at its start nor starts a second intake beside it,
    # and serves a new stick once that intake has ended.
    holder = []

    def hold_claim(b):
        lock = open(b.work / "usb_tools.lock", "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
        holder.append(lock)

    b = running(before=hold_claim, diskstats=(MMC, DISK_SDB, PART_SDB1, LOOP),
                stick=Stick(package()),
                started="USB stick not searched at this start: the intake of a stick plugged "
                        "in before it still runs; the memory watch starts")
    b.wait_for("USB sticks in at the end of the start-up phase, served only when plugged in "
               "again: sdb")
    stick = b.plug("sdc", package())
    b.wait_for("USB stick sdc waits: the intake of a stick plugged in before still runs")
    wait_passes(b, 3)
    assert messages_of(b, PLUGGED) == []
    assert (stick / "command.f").exists() and not (b.home / "runs").exists()
    assert "search_usb" not in b.messages()
    holder[0].close()
    b.wait_for(may_be_pulled("sdc"))
    assert (b.home / "runs").read_text() == "ran\n"
    waits = [m for m in b.messages() if m.startswith("USB stick sdc waits")]
    assert len(waits) == 1
