"""What the real daemon does with what others can put in its way: a stick's
mount point, its files and links, a look-alike line of the mount table, and
the daemon's own folders planted or mounted over by someone else."""

import os
import re
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from harness import DISK_SDB, MMC, PART_SDB1, FileWatch, Stick, cannot_run, script
from test_intake import MADE_MARK, OWN_MOUNT, SERVICE_PHASE, TEMP, package, standard_files  # noqa: F401
from test_service import BELOW_LARGE_KB, fake_app, service, start_main  # noqa: F401

def intake_line(log, text):
    return next(l for l in log if l.message == text)


# A stick's label becomes its mount point: blanks, a second path after a
# blank, a command separator, command substitutions, a backslash; quotes.
SHELL_LABELS = {
    "commands": ("/media/USB DISK /home/victim ;touch /home/pwned;$(touch /home/pwned)"
                 "`touch /home/pwned`\\ end"),
    "quotes": "/media/it's \"mine\" /home/victim",
}


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read_only"])
@pytest.mark.parametrize("label", sorted(SHELL_LABELS))
def test_stick_label_with_shell_characters(board, package, label, read_only):
    data = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({"command.f": data}, mount_at=SHELL_LABELS[label],
                          read_only=read_only))
    victim = b.home / "victim"
    victim.write_text("of the board")
    victim.chmod(0o600)
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    assert "get path to mounted sdx" in messages
    assert intake_line(log, "work list was created").function == "F_search_for_task"
    assert "execute script: " + TEMP + "trace.sh" in messages
    assert not (b.home / "pwned").exists(), "nothing but the package's own scripts runs"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o600
    if read_only:
        assert "failed to delete packed from usb" in messages
        assert (b.stick_out / "command.f").read_bytes() == data
    else:
        assert "failed to delete packed from usb" not in messages
        assert not (b.stick_out / "command.f").exists(), "the package runs once"
    assert b.stderr() == "", "nothing on standard error, a read-only stick included"


def test_look_alike_mount_line_is_not_the_stick(board, package):
    # sdb is listed but mounted nowhere; another file system's mount point
    # holds "sdb" in its name and a package of its own.
    b = board(diskstats=(MMC, DISK_SDB, PART_SDB1), stick=Stick(mount_at=None))
    (b.root / "lookalike.f").write_bytes(package(standard_files("<0001>{trace.sh}\n")))
    b.setup = ["mkdir -p /media/sdb_backup",
               "mount -t tmpfs -o size=1m tmpfs /media/sdb_backup",
               f"cp '{b.root}/lookalike.f' /media/sdb_backup/command.f"]
    b.start()
    assert b.wait_exit() == 1
    messages = b.messages()
    assert "get path to mounted sdx" not in messages
    assert "failed to mount sdb to " + OWN_MOUNT in messages
    assert not any("TASK_SEARCH" in m for m in messages)
    assert not (b.home / "trace").exists()


def test_stick_package_linked_to_a_board_file(board, package):
    # On a stick with a file system that holds links (mounted by the system),
    # command.f leads to a package of the board itself.
    board_package = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({}))
    target = b.home / "velmarok" / "var" / "board.f"
    target.write_bytes(board_package)
    target.chmod(0o600)
    (b.stick_in / "command.f").symlink_to("/home/velmarok/var/board.f")
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    line = intake_line(
        log, "failed to copy task file: from [/media/stick/command.f] to [" + TEMP + "command.f]")
    assert line.function == "F_search_for_task"
    assert "work list was created" not in messages
    assert not (b.home / "trace").exists()
    # Nothing of the board changed, copied or taken in through the link.
    assert target.read_bytes() == board_package
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    # The folder made holds its mark alone.
    assert [p.name for p in (b.home / "velmarok" / "ut_temp").iterdir()] == [MADE_MARK]
    assert os.path.islink(b.stick_out / "command.f"), "the link stays on the stick"


SUITE = 1000


def plant_link(temp, home):
    temp.symlink_to("/home/victim_dir")


def plant_file(temp, home):
    temp.write_text("not a folder")


def plant_fifo(temp, home):
    os.mkfifo(temp)


def plant_empty_folder(temp, home):
    temp.mkdir()


def plant_flat_folder(temp, home):
    # A file and links in it.
    temp.mkdir()
    (temp / "old.sh").write_text("stale")
    (temp / "to_file").symlink_to("/home/victim_file")
    (temp / "to_dir").symlink_to("/home/victim_dir")


def plant_deep_folder(temp, home):
    # With a folder in it: no flat folder, the daemon's own never has one.
    temp.mkdir()
    (temp / "sub").mkdir()
    (temp / "sub" / "deep.txt").write_text("theirs")


def plant_roots_folder(temp, home):
    # A folder of root's with a file, renamed to the name by the suite's user
    # (a rename within their folder needs no right on the folder itself).
    cfg = temp.parent / "cfg"
    cfg.mkdir(mode=0o755)
    (cfg / "precious.conf").write_text("root's settings")
    (cfg / "precious.conf").chmod(0o644)


# What can stand at the temporary folder's name, how the daemon sees it
# (type, owner, mode): whatever it is, it was not made by this intake, and is
# moved aside whole, never emptied or removed by the name.
PLANTED = {
    "link": (plant_link, "symbolic link", 0, 0o777),
    "file": (plant_file, "regular file", SUITE, 0o644),
    "fifo": (plant_fifo, "FIFO", SUITE, 0o644),
    "empty_folder": (plant_empty_folder, "folder", SUITE, 0o777),
    "folder": (plant_flat_folder, "folder", SUITE, 0o777),
    "deep_folder": (plant_deep_folder, "folder", SUITE, 0o777),
    "roots_folder_renamed": (plant_roots_folder, "folder", 0, 0o755),
    "other_users_folder_renamed": (plant_roots_folder, "folder", 2000, 0o700),
}

SUITE_MV = "setpriv --reuid=1000 --regid=1000 --clear-groups mv "


def tree(top):
    """Every entry below top with its inode and content (for a file)."""
    found = {}
    for p in sorted(top.rglob("*")):
        st = os.lstat(p)
        found[str(p.relative_to(top))] = (st.st_ino, st.st_uid, stat.S_IMODE(st.st_mode),
                                          p.read_bytes() if p.is_file() and not p.is_symlink()
                                          else None)
    return found


@pytest.mark.parametrize("planted", sorted(PLANTED))
def test_planted_temp_folder(board, package, planted):
    # Put there by the suite's user: each intake, security updates included,
    # would otherwise fail, and leave its package on the stick for ever.
    make, kind, owner, mode = PLANTED[planted]
    data = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({"command.f": data}))
    home = b.home / "velmarok"
    temp = home / "ut_temp"
    victim_dir = b.home / "victim_dir"
    victim_dir.mkdir()
    (victim_dir / "precious").write_text("kept")
    (b.home / "victim_file").write_text("kept")
    if planted.endswith("_renamed"):
        make(temp, b.home)
        cfg = home / "cfg"
        os.chown(cfg, owner, owner)
        cfg.chmod(mode)
        os.chown(home, SUITE, SUITE)
        b.setup = [SUITE_MV + "/home/velmarok/cfg /home/velmarok/ut_temp"]
        ino = os.lstat(cfg).st_ino
        before = tree(cfg)
    else:
        make(temp, b.home)
        if owner != 0:
            os.chown(temp, owner, owner)
            temp.chmod(mode)
        ino = os.lstat(temp).st_ino
        before = tree(temp) if kind == "folder" else None
    log = b.run(until=SERVICE_PHASE)
    assert intake_line(log, "work list was created").function == "F_search_for_task"
    assert (b.home / "trace").exists(), "the work list ran"
    found = f"/home/velmarok/ut_temp, a {kind} (owner {owner}, mode {mode:04o})"
    aside = home / "ut_temp.aside-1"
    lines = [(l.level, l.message) for l in log if l.message.startswith("found at the temp")]
    assert lines == [("W", "found at the temp folder's name and moved aside: " + found +
                      ", now /home/velmarok/ut_temp.aside-1")]
    # The very entry, whole, as it was left.
    assert os.lstat(aside).st_ino == ino
    assert os.lstat(aside).st_uid == owner
    if before is not None:
        assert tree(aside) == before
    assert [m for m in b.messages("E") if m != SERVICE_PHASE] == []
    # The link's target untouched; the folder made fresh, root's, 0700.
    assert (victim_dir / "precious").read_text() == "kept"
    assert (b.home / "victim_file").read_text() == "kept"
    st = os.lstat(temp)
    assert stat.S_ISDIR(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o700
    assert (st.st_uid, st.st_gid) == (0, 0)
    assert sorted(p.name for p in temp.iterdir()) == [MADE_MARK, "trace.sh", "work_list.f"]
    assert not (b.stick_out / "command.f").exists(), "the package ran once"


def test_temp_folder_of_another_user_with_every_aside_name_taken(board, package):
    # Another user's folder renamed to the name, and every name beside it
    # that it could be moved to taken by the suite's user: nothing of it is
    # touched, the intake stops, and the package stays for the next start.
    data = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({"command.f": data}))
    home = b.home / "velmarok"
    plant_roots_folder(home / "ut_temp", b.home)
    cfg = home / "cfg"
    os.chown(cfg / "precious.conf", 2000, 2000)
    os.chown(cfg, 2000, 2000)
    cfg.chmod(0o700)
    for n in range(1, 9):
        (home / f"ut_temp.aside-{n}").write_text("the suite's")
        os.chown(home / f"ut_temp.aside-{n}", SUITE, SUITE)
    os.chown(home, SUITE, SUITE)
    b.setup = [SUITE_MV + "/home/velmarok/cfg /home/velmarok/ut_temp"]
    before = tree(cfg)
    log = b.run(until=SERVICE_PHASE)
    errors = [m for m in b.messages("E") if m != SERVICE_PHASE]
    assert errors == [
        "found at the temp folder's name and left as it is, nothing in it touched: "
        "/home/velmarok/ut_temp, a folder (owner 2000, mode 0700); it could not be moved aside "
        "to /home/velmarok/ut_temp.aside-1 to -8: every one of these names is taken",
        "failed to create temp folder for task file: " + TEMP]
    assert not any("and left" in l.message and l.level != "E" for l in log)
    assert tree(home / "ut_temp") == before
    assert (home / "ut_temp" / "precious.conf").read_text() == "root's settings"
    assert not (b.home / "trace").exists()
    assert (b.stick_out / "command.f").read_bytes() == data, "the package stays"


# A name that, joined to the folder's path, passes 255 characters: neither
# the folder made by the intake (through its handle) nor the mount folder
# (by its name) reaches it, and neither removal succeeds.
LONG_NAME = "n" * 240


@pytest.mark.parametrize("form", ["held_temp_folder", "mount_folder_by_name"])
def test_entry_with_a_path_longer_than_255_stops_a_removal(board, package, form):
    if form == "held_temp_folder":
        # The row after the removal is a function (a script there is refused
        # at intake): it would remove var/main_ut.
        files = standard_files(
            "<0001>{long.sh}\n<0002>{remove_temp_folder}\n<0002>{remove_ut_update_file}\n")
        files["long.sh"] = script(f'''echo kept > "$(dirname "$0")/{LONG_NAME}"''')
        b = board(stick=Stick({"command.f": package(files)}))
        (b.home / "velmarok" / "var").mkdir(parents=True, exist_ok=True)
        (b.home / "velmarok" / "var" / "main_ut").write_text("update\n")
        b.run(until=SERVICE_PHASE)
        assert [m for m in b.messages("E") if m != SERVICE_PHASE] == [
            "failed to delete folder: " + TEMP, "failed to execute function remove_temp_folder"]
        assert (b.home / "velmarok" / "ut_temp" / LONG_NAME).read_text() == "kept\n"
        assert (b.home / "velmarok" / "var" / "main_ut").exists(), \
            "the walk ended at the failed removal"
    else:
        b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
        own = b.media / "usb_tools_folder"
        own.mkdir()
        (own / LONG_NAME).write_text("kept\n")
        b.start()
        assert b.wait_exit() == 1
        assert b.messages("E") == ["failed to delete " + OWN_MOUNT, "error in search usb part"]
        assert (own / LONG_NAME).read_text() == "kept\n"


def test_file_system_mounted_on_own_mount_folder(board):
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    kept = b.root / "own_out"
    kept.mkdir()
    b.setup = ["mkdir -p " + OWN_MOUNT,
               "mount -t tmpfs -o size=1m tmpfs " + OWN_MOUNT,
               "echo kept > " + OWN_MOUNT + "kept"]
    b.teardown = [f"cp -a {OWN_MOUNT}. '{kept}/'"]
    b.start()
    assert b.wait_exit() == 1
    assert b.messages("E") == ["failed to delete " + OWN_MOUNT, "error in search usb part"]
    assert (kept / "kept").read_text() == "kept\n", "nothing on that file system is removed"


def test_own_mount_folder_planted_as_a_link(board):
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    victim_dir = b.home / "victim_dir"
    victim_dir.mkdir()
    (victim_dir / "precious").write_text("kept")
    (b.media / "usb_tools_folder").symlink_to("/home/victim_dir")
    b.start()
    assert b.wait_exit() == 1
    # The link went as a link; the folder was made anew (the mount is then
    # refused: this kernel has no vfat).
    assert b.messages("E")[-2] == "failed to mount sdb1 to " + OWN_MOUNT
    assert (victim_dir / "precious").read_text() == "kept"
    own = b.media / "usb_tools_folder"
    assert not own.is_symlink() and own.is_dir()


# The suite's user can rename the fresh temporary folder away (its parent is
# theirs) and put a folder of their own, with scripts of their own, in its
# place. Played here by the package's first script, between two rows: the
# next row still runs the package's own script, from the folder unpacked into.
SWAP_SCRIPT = """#!/bin/sh
mv /home/velmarok/ut_temp /home/velmarok/ut_temp_away
mkdir /home/velmarok/ut_temp
printf '#!/bin/sh\\ntouch /home/pwned\\n' > /home/velmarok/ut_temp/trace.sh
chmod 700 /home/velmarok/ut_temp /home/velmarok/ut_temp/trace.sh
"""

REPLACED = ("temp folder is not the one the package was unpacked into: " + TEMP +
            "; the script runs from the folder unpacked into")


def test_temp_folder_swapped_before_a_script_runs(board, package):
    files = standard_files("<0001>{swap.sh}\n<0001>{trace.sh}\n<0002>{remove_temp_folder}\n")
    files["swap.sh"] = SWAP_SCRIPT
    b = board(stick=Stick({"command.f": package(files)}))
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    assert "execute script: " + TEMP + "swap.sh" in messages
    assert REPLACED in messages
    assert "execute script: " + TEMP + "trace.sh" in messages
    assert not (b.home / "pwned").exists(), "nothing runs from a folder put in its place"
    assert (b.home / "trace").exists(), "the package's own script ran"
    # The folder made is emptied where it went; the one put at the name is
    # not the daemon's to remove.
    assert "execute function: remove_temp_folder" in messages
    assert list((b.home / "velmarok" / "ut_temp_away").iterdir()) == []
    assert (b.home / "velmarok" / "ut_temp" / "trace.sh").exists()
    # /home/velmarok/ is root's here: nothing to say about it.
    assert not any(m.startswith("folder above the temp folder") for m in messages)


# An unprivileged racer that owns /home/velmarok/ (tests/e2e/racer.py). The
# package's first script waits for the racer's swap; the second reads the
# data file beside itself.
RACE_ROWS = "<0001>{first.sh}\n<0001>{reader.sh}\n"
RACE_FILES = {
    "work_list.f": RACE_ROWS,
    "first.sh": script("""
        i=0
        while [ ! -e /home/velmarok/swapped ] && [ $i -lt 200000 ]; do i=$((i+1)); done
    """),
    "reader.sh": script("""
        cat "$(dirname "$0")"/data.txt > /home/result
        echo "$0" > /home/zero
    """),
    "data.txt": "package's data\n",
}
RACER = Path(__file__).resolve().parent / "racer.py"
SUITE_UID = 1000


def userns_usable():
    probe = subprocess.run(["setpriv", f"--reuid={SUITE_UID}", f"--regid={SUITE_UID}",
                            "--clear-groups", "unshare", "-Ur", "-m", "true"],
                           capture_output=True)
    return probe.returncode == 0


@pytest.mark.parametrize("form", ["once", "flip", "userns"])
def test_racer_owning_the_suite_home(board, package, form):
    if form == "userns" and not userns_usable():
        cannot_run("this kernel refuses unprivileged user namespaces")
    # A pid namespace of its own: the racer sees this board's daemon only.
    b = board(stick=Stick({"command.f": package(RACE_FILES)}), own_pids=True)
    home = b.home / "velmarok"
    os.chown(home, SUITE_UID, SUITE_UID)
    home.chmod(0o755)
    shutil.copyfile(RACER, b.home / "racer.py")
    b.open()
    racer = b.spawn("setpriv", f"--reuid={SUITE_UID}", f"--regid={SUITE_UID}", "--clear-groups",
                    "/usr/bin/python3", "/home/racer.py", form)
    assert racer.line() == "ready"
    b.start()
    # A swap happened (flip: one at least, while the daemon's folder was
    # there; the first script waits for it).
    assert racer.line() == "swapped"
    b.wait_for(SERVICE_PHASE)
    b.stop()
    messages = b.messages()
    assert not (b.home / "pwned").exists(), "nothing of the racer's runs as root"
    warned = [m for m in messages if m.startswith("folder above the temp folder")]
    assert warned == ["folder above the temp folder can be written by other users than root: "
                      f"/home/velmarok/ (owner {SUITE_UID}, mode 0755)"]
    if form == "flip" and "work list was created" not in messages:
        # Swapped between the folder's making and its opening: refused.
        assert "failed to create temp folder for task file: " + TEMP in messages
        return
    assert "execute script: " + TEMP + "reader.sh" in messages
    assert (b.home / "result").read_text() == "package's data\n"
    zero = (b.home / "zero").read_text().strip()
    assert re.fullmatch(r"/proc/\d+/fd/\d+/reader\.sh", zero), zero
    if form != "flip":
        # The daemon saw the swap before the reader's row.
        assert messages.index(REPLACED) < messages.index("execute script: " + TEMP + "reader.sh")


# -- what the daemon opens on another user's behalf -----------------------------

PID_FILE = "/home/velmarok/var/velmarok.pid"
NOT_OPENED = "not a regular file, not opened: {} is a {}"
NO_PID = "failed to get pid id of main from file"


def tty_and_session(pid):
    """The controlling terminal (0 for none) and the session of a process."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[4]), int(fields[3])


def test_terminal_at_the_pid_file_never_reaches_the_daemon(service, fake_app):
    # The suite's user links the pid file to the slave side of a terminal it
    # holds. Opened by the daemon, a session leader without a terminal, it
    # would become the daemon's controlling terminal: a ^C typed on it, or
    # its hang-up, would end the daemon, and the memory watch with it.
    b = service(dev_nodes=None, session_leader=True, faketime_rate=100).open()
    main = start_main(b, fake_app, BELOW_LARGE_KB)
    pid_file = b.home / "velmarok" / "var" / "velmarok.pid"
    master, slave = os.openpty()
    try:
        pid_file.unlink()
        pid_file.symlink_to(os.ttyname(slave))
        os.close(slave)
        b.start()
        # Two passes of the watch have read the pid file.
        b.wait_for(NO_PID, count=2)
        daemon = b.daemon_pid()
        assert tty_and_session(daemon) == (0, daemon), "a session leader without a terminal"
        os.write(master, b"\x03")
        b.wait_for(NO_PID, count=4)
    finally:
        # The terminal hangs up.
        os.close(master)
    b.wait_for(NO_PID, count=6)
    assert b.running()
    assert tty_and_session(daemon) == (0, daemon)
    refused = NOT_OPENED.format(PID_FILE, "symbolic link")
    # The pid file main's again: the memory watch reads main's memory.
    pid_file.unlink()
    pid_file.write_text(f"{main.pid}\n")
    b.wait_for(f"STATE_CHECK_MEM: [{BELOW_LARGE_KB}]")
    assert b.running()
    log = b.log()
    watch = [(l.level, l.message) for l in log if l.function in ("F_memory_chack",
                                                                  "get_main_pid_from_file",
                                                                  "is_regular_file_there")]
    assert watch[:3] == [("W", refused), ("W", "failed to find file: " + PID_FILE),
                         ("W", NO_PID)]
    # Ended by the stop's SIGTERM, not by a SIGINT or a SIGHUP before it.
    assert b.stop() == 128 + signal.SIGTERM


def test_device_node_is_never_opened(board, package):
    # A character device (1, 3: a watchdog's node starts its timer when
    # opened, a serial port's loses its input): at the end of a link at the
    # pid file and at the settings file, and as command.f on a stick the
    # system mounted without nodev. The daemon never opens it.
    b = board(stick=Stick({"kept.txt": "kept"}),
              setup=["mknod -m 600 /dev/watchdog c 1 3",
                     "mknod -m 600 /media/stick/command.f c 1 3"])
    (b.home / "velmarok" / "var" / "velmarok.pid").symlink_to("/dev/watchdog")
    (b.home / "settings_main_ut").symlink_to("/dev/watchdog")
    b.open()
    opens = FileWatch()
    for node in ("/dev/watchdog", "/media/stick/command.f"):
        opens.watch(b.ns_path(node), FileWatch.OPEN)
    b.start()
    b.wait_for(SERVICE_PHASE, count=3)
    seen = [e for e in opens.events() if e[1] & FileWatch.OPEN]
    opens.close()
    b.stop()
    assert seen == []
    messages = [(l.level, l.message) for l in b.log()]
    package = "/media/stick/command.f"
    at = messages.index(("W", NOT_OPENED.format(package, "character device")))
    assert messages[at + 1] == ("I", "failed to find task file: " + package)
    assert ("W", NOT_OPENED.format("/home/settings_main_ut", "character device")) in messages
    assert messages.count(("W", NOT_OPENED.format(PID_FILE, "symbolic link"))) >= 3
    assert not (b.home / "velmarok" / "ut_temp").exists(), "no intake began"
    assert (b.stick_out / "kept.txt").read_text() == "kept"


@pytest.mark.parametrize("planted", ["var_link", "update_file_link", "update_file"])
def test_update_file_is_removed_in_the_real_var_only(board, package, planted):
    # /home/velmarok/ is the suite's user's: they can swap var for a link to
    # any folder, or put a link at main_ut.
    files = standard_files("<0002>{remove_ut_update_file}\n<0001>{trace.sh}\n")
    b = board(stick=Stick({"command.f": package(files)}))
    home = b.home / "velmarok"
    os.chown(home, SUITE, SUITE)
    victim = b.home / "victim"
    victim.mkdir()
    (victim / "main_ut").write_text("kept")
    var = home / "var"
    if planted == "var_link":
        var.rmdir()
        var.symlink_to("/home/victim")
    elif planted == "update_file_link":
        (var / "main_ut").symlink_to("/home/victim/main_ut")
    else:
        (var / "main_ut").write_text("update")
    log = b.run(until=SERVICE_PHASE)
    messages = [(l.level, l.message) for l in log]
    assert ("I", "execute function: remove_ut_update_file") in messages
    assert (b.home / "trace").exists(), "the walk went on"
    assert (victim / "main_ut").read_text() == "kept", "nothing removed through a link"
    if planted == "var_link":
        assert ("W", "not a folder, not entered: /home/velmarok/var is a symbolic link") in messages
        assert var.is_symlink()
    else:
        assert not os.path.lexists(var / "main_ut"), "a link at the name goes as a link"


def test_mount_of_another_file_system_is_passed_over(board, package):
    # A file system that names the stick's device in the mount table (FUSE's
    # fsname= lets any user do so), played by a tmpfs mounted as /dev/sdb1
    # whose node is another device's (the test /dev's). Passed over: the
    # daemon mounts /dev/sdb1 itself, which this kernel refuses (no vfat).
    data = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({"command.f": data}, mount_at="/media/fake"),
              setup=["rm /dev/sdb1", "mknod /dev/sdb1 b $(stat -c '%Hd %Ld' /dev)"])
    b.start()
    assert b.wait_exit() == 1
    messages = b.messages()
    assert "get path to mounted sdx" not in messages
    assert "failed to mount sdb1 to " + OWN_MOUNT in messages
    assert not (b.home / "trace").exists()
    assert (b.stick_out / "command.f").read_bytes() == data


@pytest.mark.parametrize("case", ["owner", "mode", "own_mount", "sticky"])
def test_stick_below_a_folder_others_can_change_is_refused(board, package, case):
    # Whoever can write a folder above the mount point can put a folder of
    # their own, with a package of their own, where the stick was. In a
    # sticky folder (as "/" of an initramfs, /tmp) they can rename nothing of
    # root's: that is no reason to refuse.
    data = package(standard_files("<0001>{trace.sh}\n"))
    if case == "own_mount":
        b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",), setup=["chmod 0777 /media"])
        folder, mount_point, owner, mode = "/media", OWN_MOUNT, 0, 0o777
    else:
        change = {"owner": "chown 1000 /media/user", "mode": "chmod 0775 /media/user",
                  "sticky": "chmod 1777 /media/user"}[case]
        b = board(stick=Stick({"command.f": data}, mount_at="/media/user/stick"),
                  setup=[change])
        folder, mount_point = "/media/user", "/media/user/stick/"
        owner, mode = (SUITE, 0o755) if case == "owner" else (0, 0o775)
    log = b.run(until=SERVICE_PHASE)
    messages = [(l.level, l.message) for l in log]
    refused = [m for _, m in messages if m.startswith("stick refused")]
    if case == "sticky":
        assert refused == []
        assert (b.home / "trace").exists()
        return
    assert refused == [f"stick refused: {folder} above its mount point {mount_point} can be "
                       f"changed by other users than root (a folder of owner {owner}, mode "
                       f"{mode:04o})"]
    assert ("E", refused[0]) in messages
    assert not any(m.startswith(("TASK_SEARCH", "Mount error")) for _, m in messages)
    assert not (b.home / "trace").exists()
    if case != "own_mount":
        assert (b.stick_out / "command.f").read_bytes() == data
