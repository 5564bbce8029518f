"""The USB service path of the real daemon: stick detection and mounting, the
intake of the task package and its work list, as a service engineer meets
them."""

import re
import subprocess

import pytest

from harness import (DISK_SDB, DISK_SDH, LOG_LINE, LOOP, MMC, PART_SDB1, FileWatch, Stick,
                     script)

TEMP = "/home/velmarok/ut_temp/"
OWN_MOUNT = "/media/usb_tools_folder/"
# The mark of the temporary folder the daemon made (it names the folder's
# device and inode): a file of root's in it from its making on.
MADE_MARK = ".usb_tools_made"

# The memory watch's first pass, after state 26 and its 60-second wait: the
# start-up phase is over.
SERVICE_PHASE = "failed to check memory"

TRACE_SCRIPT = script("""
    echo "ran from $(pwd)" > /home/trace
    ls /home/velmarok/ut_temp/ >> /home/trace
""")


@pytest.fixture
def verify_agrees(build_dir, tmp_path):
    """Checks that `ut_pack verify` says of a package what the daemon did with
    it: exit 0 exactly when the daemon loaded its work list."""
    def check(data, messages):
        path = tmp_path / "verify.f"
        path.write_bytes(data)
        r = subprocess.run([str(build_dir / "ut_pack"), "verify", str(path)],
                           capture_output=True, text=True)
        loaded = "work list was created" in messages
        assert (r.returncode == 0) == loaded, r.stdout + r.stderr
        assert path.read_bytes() == data, "verify never changes the package"
    return check


@pytest.fixture
def package(tmp_path, build_dir):
    """package(files, scramble=False) -> bytes of a task package built by the
    library's packer from the given {name: content} files."""
    count = [0]

    def make(files, scramble=False):
        count[0] += 1
        src = tmp_path / f"pkg{count[0]}"
        src.mkdir()
        for name, data in files.items():
            (src / name).write_bytes(data if isinstance(data, bytes) else data.encode())
        out = tmp_path / f"pkg{count[0]}.f"
        args = [str(build_dir / "tests" / "make_package"), str(src) + "/", str(out)]
        if scramble:
            args.append("--scramble")
        subprocess.run(args, check=True, cwd=tmp_path)
        return out.read_bytes()

    return make


def standard_files(rows="<0001>{trace.sh}\n<0002>{remove_temp_folder}\n"):
    return {"work_list.f": rows, "trace.sh": TRACE_SCRIPT}


def test_no_stick_goes_to_the_service_phase(board):
    b = board(diskstats=(MMC, LOOP), faketime_rate=10).open()
    # Each search attempt reads the device list once. (The closes keep two
    # opens from being merged into one event.)
    attempts = FileWatch()
    attempts.watch(b.root / "diskstats", FileWatch.OPEN | FileWatch.CLOSE_NOWRITE)
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    assert messages[:2] == ["USB_SEARCH PART", "search_usb"]
    assert "usb detected" not in messages
    assert not any("TASK_SEARCH" in m for m in messages)
    assert sum(1 for _, mask, _ in attempts.events() if mask & FileWatch.OPEN) == 50
    attempts.close()
    # 50 attempts 50 ms apart, the pass's 5 s, 60 s in state 26, 5 s more, at
    # least (the daemon's own work only adds to its fast clock).
    search = next(l for l in log if l.message == "search_usb")
    watch = next(l for l in log if l.message == SERVICE_PHASE)
    assert watch.time - search.time >= 72.4


def test_drive_letter_h_is_not_a_stick(board):
    b = board(diskstats=(MMC, DISK_SDH), stick=Stick(source="/dev/sdh"))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "usb detected" not in messages


@pytest.mark.parametrize("scramble", [False, True], ids=["plain", "scrambled"])
def test_mounted_stick_with_package_runs_its_work_list(board, package, verify_agrees, scramble):
    data = package(standard_files(), scramble)
    b = board(stick=Stick({"command.f": data}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert "usb detected" in messages
    assert "get path to mounted sdx" in messages
    assert "usb mounted" not in messages
    assert ("file is crypted, need to repare" in messages) == scramble
    assert ("CRC of packed is OK" in messages) == scramble
    assert "work list was created" in messages
    at = messages.index("work list was created")
    assert messages[at + 1:at + 4] == [
        "TASK_EXECUTE_PART", "execute script: " + TEMP + "trace.sh",
        "execute function: remove_temp_folder"]
    trace = (b.home / "trace").read_text().splitlines()
    # The script ran from the daemon's working folder and saw the unpacked
    # files without the package copy.
    assert trace == ["ran from " + str(b.work), "trace.sh", "work_list.f"]
    assert not (b.home / "velmarok" / "ut_temp").exists()
    assert not (b.stick_out / "command.f").exists(), "the package runs once"


def test_partition_node_decides_the_device_name(board):
    # Not mounted: the daemon mounts it, so the name shows in the mount lines.
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    b.start()
    assert b.wait_exit() == 1
    assert "full_dev_name = /dev/sdb1; dev_path = " + OWN_MOUNT + "\n" in b.log_text()
    assert "path to dev file: /dev/sdb1\n" in b.log_text()

    b = board(diskstats=(MMC, DISK_SDB), stick=Stick(mount_at=None))
    b.start()
    assert b.wait_exit() == 1
    assert "failed to mount sdb to " + OWN_MOUNT in b.messages()


def test_whole_device_stick_already_mounted(board, package, verify_agrees):
    data = package(standard_files())
    b = board(diskstats=(MMC, DISK_SDB),
              stick=Stick({"command.f": data}, source="/dev/sdb"))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert "get path to mounted sdx" in messages
    assert "execute function: remove_temp_folder" in messages


def test_stick_the_daemon_must_mount_fails_without_vfat(board):
    # This kernel has no vfat: the mount is refused and the daemon ends.
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    b.start()
    assert b.wait_exit() == 1
    errors = b.messages("E")
    assert re.fullmatch(r"Mount error: .+", errors[0])
    # The second line's text ends in a newline of its own.
    assert errors[1:] == [
        "full_dev_name = /dev/sdb1; dev_path = " + OWN_MOUNT,
        "failed to mount sdb1 to " + OWN_MOUNT,
        "error in search usb part",
    ]
    assert "dev_path = " + OWN_MOUNT + "\n\n" in b.log_text()


@pytest.mark.parametrize("journal", ["1", "0", None], ids=["on", "set_to_0", "unset"])
def test_journal_copy_of_a_failed_mount_is_opt_in(board, journal):
    # With USB_TOOLS_JOURNAL=1 (the systemd unit's setting) standard error
    # carries every log line as the files have it, led by its priority for
    # the journal; otherwise nothing. The files are the same either way.
    env = {} if journal is None else {"USB_TOOLS_JOURNAL": journal}
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",), env=env)
    b.start()
    assert b.wait_exit() == 1
    assert "failed to mount sdb1 to " + OWN_MOUNT in b.messages("E")
    if journal != "1":
        assert b.stderr() == ""
        return
    # The lines after the opening block; a message's own line end leaves an
    # empty line, which is no line of its own.
    lines = b.log_text().splitlines(keepends=True)[4:]
    priority = {"E": "<3>", "W": "<4>", "I": "<6>", "D": "<7>"}
    expected = "".join(priority[LOG_LINE.match(l)[8]] + l if LOG_LINE.match(l) else l
                       for l in lines)
    assert b.stderr() == expected
    assert "<3>" in expected and "<6>" in expected


def test_stale_own_mount_folder(board):
    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    stale = b.media / "usb_tools_folder"
    stale.mkdir()
    (stale / "old.txt").write_text("old")
    (stale / ".hidden").write_text("old")
    b.start()
    assert b.wait_exit() == 1
    # Emptied and made again before the (refused) mount.
    assert stale.is_dir() and list(stale.iterdir()) == []
    assert b.messages("E")[-2] == "failed to mount sdb1 to " + OWN_MOUNT

    b = board(stick=Stick(mount_at=None), dev_nodes=("sdb1",))
    (b.media / "usb_tools_folder" / "sub").mkdir(parents=True)
    b.start()
    assert b.wait_exit() == 1
    assert b.messages("E") == ["failed to delete " + OWN_MOUNT, "error in search usb part"]


def test_stick_without_package(board):
    b = board(stick=Stick({"other.txt": "x"}))
    (b.home / "velmarok" / "ut_temp").mkdir()
    (b.home / "velmarok" / "ut_temp" / "kept").write_text("kept")
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "failed to find task file: /media/stick/command.f" in messages
    assert "TASK_EXECUTE_PART" not in messages
    assert (b.home / "velmarok" / "ut_temp" / "kept").exists(), "nothing is touched"


def test_package_failing_its_checksum_stays_on_the_stick(board, package, verify_agrees):
    data = bytearray(package(standard_files(), scramble=True))
    data[900] ^= 0x40
    b = board(stick=Stick({"command.f": bytes(data)}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(bytes(data), messages)
    assert any(m.startswith("CRC error: read crc = ") for m in messages)
    assert "failed to unpack task file" in messages
    assert "TASK_EXECUTE_PART" not in messages
    assert (b.stick_out / "command.f").read_bytes() == bytes(data)
    # The copy stays in the temporary folder, unscrambled.
    assert (b.home / "velmarok" / "ut_temp" / "command.f").exists()
    assert not (b.home / "trace").exists()


@pytest.mark.parametrize("files,message", [
    ({"trace.sh": TRACE_SCRIPT}, "failed to find work_list file: " + TEMP + "work_list.f"),
    (standard_files("<0001>{trace.sh}\n\n"),
     "failed to get work list from file: " + TEMP + "work_list.f"),
], ids=["no_work_list", "malformed_work_list"])
def test_unusable_work_list(board, package, verify_agrees, files, message):
    data = package(files)
    b = board(stick=Stick({"command.f": data}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert message in messages
    assert "TASK_EXECUTE_PART" not in messages
    assert not (b.home / "velmarok" / "ut_temp").exists()
    assert (b.stick_out / "command.f").exists()


def test_read_only_stick_still_runs_the_work_list(board, package, verify_agrees):
    data = package(standard_files())
    b = board(stick=Stick({"command.f": data}, read_only=True))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert "failed to delete packed from usb" in messages
    assert "execute function: remove_temp_folder" in messages
    assert (b.home / "trace").exists()
    assert (b.stick_out / "command.f").exists(), "taken in again at the next start"


def test_rows_with_other_codes_are_passed_over(board, package, verify_agrees):
    rows = "<1>{trace.sh}\n<0003>{remove_temp_folder}\n<>{x}\n<0001>{trace.sh}\n"
    data = package(standard_files(rows))
    b = board(stick=Stick({"command.f": data}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert [m for m in messages if m.startswith("execute ")] == [
        "execute script: " + TEMP + "trace.sh"]
    assert (b.home / "velmarok" / "ut_temp").exists()


def test_remove_temp_folder_stops_at_a_sub_folder_a_script_made(board, package):
    # The folder made by the intake is removed as any flat folder: a
    # sub-folder makes the built-in fail and ends the walk.
    rows = "<0001>{nest.sh}\n<0002>{remove_temp_folder}\n<0002>{remove_ut_update_file}\n"
    files = standard_files(rows)
    files["nest.sh"] = script('mkdir "$(dirname "$0")/sub"')
    b = board(stick=Stick({"command.f": package(files)}))
    (b.home / "velmarok" / "var" / "main_ut").write_text("update")
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "failed to delete folder: " + TEMP in messages
    assert "failed to execute function remove_temp_folder" in messages
    assert "execute function: remove_temp_folder" not in messages
    assert (b.home / "velmarok" / "var" / "main_ut").exists(), "the walk ended"


CR_INTERPRETER = ("the script has CRLF or CR line ends: its \"#!\" line names an interpreter "
                  "ending in a carriage return, which no board has; save it with LF line ends")
# Rows the walk would stop at before they start anything: the board keeps
# such a package on the stick, and its receipt says which row and what to do.
CANNOT_START = [
    ("script_after_remove_temp_folder",
     "<0002>{remove_ut_update_file}\n<0002>{remove_temp_folder}\n<0001>{trace.sh}\n", {},
     "row 3: <0001> trace.sh: the script comes after remove_temp_folder, which removes it; put "
     "remove_temp_folder last"),
    ("unknown_function", "<0002>{Remove_Temp_Folder}\n<0001>{trace.sh}\n", {},
     "row 1: <0002> Remove_Temp_Folder: unknown function; the built-in functions are "
     "remove_temp_folder and remove_ut_update_file, in lower case"),
    ("empty_script_name", "<0001>{trace.sh}\n<0001>{}\n", {},
     "row 2: <0001> : script name is empty; name a script of the package in the row"),
    ("empty_function_name", "<0002>{}\n<0001>{trace.sh}\n", {},
     "row 1: <0002> : function name is empty; write remove_temp_folder or remove_ut_update_file"),
    ("script_not_in_the_package", "<0001>{trace.sh}\n<0001>{Trace.sh}\n", {},
     "row 2: <0001> Trace.sh: the package holds no script of that name (the board tells "
     "letter cases apart); pack it, or correct the row"),
    ("crlf_interpreter_line", "<0001>{trace.sh}\n<0001>{crlf.sh}\n",
     {"crlf.sh": "#!/bin/sh\r\necho ran >> /home/trace\r\n"},
     "row 2: <0001> crlf.sh: " + CR_INTERPRETER),
    ("cr_only_interpreter_line", "<0001>{cr.sh}\n", {"cr.sh": "#!/bin/sh\recho ran\r"},
     "row 1: <0001> cr.sh: " + CR_INTERPRETER),
] + [
    # Names a shell would misread, or that reach outside the folder.
    (f"name_{i}", "<0001>{" + name + "}\n<0001>{trace.sh}\n",
     {} if "/" in name or name == ".." else {name: script("touch /home/pwned\n")},
     "row 1: <0001> " + name + ": script name is not a plain file name (only A-Z a-z 0-9 . _ -, "
     "not beginning with -); rename the script " + plain + ", in the package and in the row")
    for i, (name, plain) in enumerate([
        ("my update.sh", "my_update.sh"), ("x;touch /home/pwned", "x_touch__home_pwned"),
        ("$(touch /home/pwned)", "__touch__home_pwned_"), ("-x.sh", "_x.sh"), ("..", ".."),
        ("tr*ce.sh", "tr_ce.sh")])
]


@pytest.mark.parametrize("rows,files,refusal", [c[1:] for c in CANNOT_START],
                         ids=[c[0] for c in CANNOT_START])
def test_a_row_that_cannot_start_keeps_the_package_on_the_stick(board, package, verify_agrees,
                                                                rows, files, refusal):
    data = package({**standard_files(rows), **files})
    b = board(stick=Stick({"command.f": data}))
    (b.home / "velmarok" / "var" / "main_ut").write_text("update")
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    verify_agrees(data, messages)
    assert [(l.level, l.function) for l in log if l.message == "package refused: " + refusal] \
        == [("E", "F_search_for_task")]
    # Nothing ran, nothing is left of it on the board, it stays on the stick.
    assert "work list was created" not in messages
    assert "TASK_EXECUTE_PART" not in messages
    assert not (b.home / "trace").exists()
    assert not (b.home / "pwned").exists()
    assert (b.home / "velmarok" / "var" / "main_ut").exists()
    assert not (b.home / "velmarok" / "ut_temp").exists()
    assert (b.stick_out / "command.f").read_bytes() == data
    receipt = (b.stick_out / "usb_tools_receipt.txt").read_text()
    assert "\npackage: refused\n" in receipt
    assert "[E] " in receipt and "package refused: " + refusal.replace("\\", "\\x5c") in receipt


def test_interrupt_and_quit_end_the_script_not_the_daemon(board, package):
    # As the shell call makes it: while a script runs the daemon ignores
    # SIGINT and SIGQUIT (a ^C on a terminal it shares with the script), and
    # the script has them as the daemon had them. The daemon's pid is in $0
    # ("/proc/<pid>/fd/<fd>/<name>").
    files = standard_files("<0001>{signals.sh}\n<0001>{trace.sh}\n")
    files["signals.sh"] = script("""
        daemon=$(echo "$0" | cut -d/ -f3)
        kill -INT "$daemon"
        kill -QUIT "$daemon"
        echo sent > /home/signals
        kill -INT $$
        echo not ended by SIGINT >> /home/signals
    """)
    b = board(stick=Stick({"command.f": package(files)}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert (b.home / "signals").read_text() == "sent\n"
    assert "execute script: " + TEMP + "trace.sh" in messages
    assert (b.home / "trace").exists()


def test_failing_script_counts_as_run(board, package, verify_agrees):
    files = standard_files("<0001>{fail.sh}\n<0001>{trace.sh}\n")
    files["fail.sh"] = script("exit 7\n")
    data = package(files)
    b = board(stick=Stick({"command.f": data}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    verify_agrees(data, messages)
    assert "execute script: " + TEMP + "fail.sh" in messages
    assert (b.home / "trace").exists()


def test_package_made_with_ut_pack_runs_on_the_stick(board, build_dir, tmp_path):
    src = tmp_path / "service"
    src.mkdir()
    for name, data in standard_files().items():
        (src / name).write_text(data)
    out = tmp_path / "command.f"
    subprocess.run([str(build_dir / "ut_pack"), "create", "--scramble", str(src), str(out)],
                   check=True, capture_output=True)
    b = board(stick=Stick({"command.f": out}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "CRC of packed is OK" in messages
    assert "execute function: remove_temp_folder" in messages
    assert (b.home / "trace").exists()


def test_temp_folder_left_with_a_sub_folder_is_moved_aside(board, package):
    # An earlier run's folder cannot be told from another folder renamed to
    # the name: it is moved aside whole, and the package is taken in.
    data = package(standard_files())
    b = board(stick=Stick({"command.f": data}))
    left = b.home / "velmarok" / "ut_temp" / "sub"
    left.mkdir(parents=True)
    (left / "x").write_text("x")
    log = b.run(until=SERVICE_PHASE)
    line = next(l for l in log if l.message.startswith("found at the temp folder's name"))
    assert (line.level, line.function, line.message) == (
        "W", "set_aside_at", "found at the temp folder's name and moved aside: " + TEMP[:-1] +
        ", a folder (owner 0, mode 0755), now /home/velmarok/ut_temp.aside-1")
    assert "execute function: remove_temp_folder" in [l.message for l in log]
    assert (b.home / "velmarok" / "ut_temp.aside-1" / "sub" / "x").read_text() == "x"
    assert not (b.stick_out / "command.f").exists(), "the package ran"


def test_folder_an_earlier_intake_left_is_removed(board, package):
    # A work list that does not remove the folder leaves it, marked as the
    # daemon's own: the next intake removes it, and moves nothing aside.
    data = package(standard_files("<0001>{trace.sh}\n"))
    b = board(stick=Stick({"command.f": data}), starts=2)
    b.run(until=SERVICE_PHASE)
    temp = b.home / "velmarok" / "ut_temp"
    assert sorted(p.name for p in temp.iterdir()) == [MADE_MARK, "trace.sh", "work_list.f"]
    log = b.run_again(until=SERVICE_PHASE, stick_files={"command.f": data})
    messages = [l.message for l in log]
    assert "temp folder of an earlier intake removed: " + TEMP[:-1] in messages
    assert not any(m.startswith("found at the temp folder's name") for m in messages)
    assert not (b.home / "velmarok" / "ut_temp.aside-1").exists()
    assert "work list was created" in messages


def test_empty_work_list_runs_nothing(board, package):
    b = board(stick=Stick({"command.f": package(standard_files(""))}))
    log = b.run(until=SERVICE_PHASE)
    messages = [l.message for l in log]
    assert "work list was created" in messages
    at = messages.index("TASK_EXECUTE_PART")
    # Nothing runs and nothing is logged by the walk; the next state is 26,
    # whose settings read leads on to the memory watch.
    assert not any(l.function in ("F_execute_work_list", "exec_script", "exec_function")
                   for l in log)
    assert SERVICE_PHASE in messages[at + 1:]
    assert not (b.home / "trace").exists()
    assert sorted(p.name for p in (b.home / "velmarok" / "ut_temp").iterdir()) == [
        MADE_MARK, "trace.sh", "work_list.f"]


def test_remove_update_file_that_is_absent(board, package):
    rows = "<0002>{remove_ut_update_file}\n<0001>{trace.sh}\n"
    b = board(stick=Stick({"command.f": package(standard_files(rows))}))
    assert not (b.home / "velmarok" / "var" / "main_ut").exists()
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "execute function: remove_ut_update_file" in messages
    assert "execute script: " + TEMP + "trace.sh" in messages


def test_usb_search_makes_fifty_attempts(board):
    b = board(diskstats=(MMC, LOOP))
    b.open()
    watch = FileWatch()
    try:
        # The device list is the test's file bound over the kernel's: every
        # reading of it opens that file. (The closes are watched too, so that
        # the kernel does not merge one open with the next.)
        watch.watch(b.root / "diskstats", FileWatch.OPEN | FileWatch.CLOSE_NOWRITE)
        b.start()
        b.wait_for(SERVICE_PHASE)
        b.stop()
        opens = [e for e in watch.events() if e[1] & FileWatch.OPEN]
    finally:
        watch.close()
    assert len(opens) == 50


@pytest.mark.parametrize("length", [254, 255])
def test_mount_point_at_the_length_limit(board, package, length):
    # The mount point with its "/" fills dev_path (254), or does not fit (255).
    mount_at = "/media/" + "m" * (length - len("/media/"))
    data = package(standard_files())
    b = board(diskstats=(MMC, DISK_SDB),
              stick=Stick({"command.f": data}, mount_at=mount_at, source="/dev/sdb"))
    if length == 255:
        # Not a folder that can be used: taken as not mounted, and mounted by
        # the daemon itself (refused here: no vfat).
        b.start()
        assert b.wait_exit() == 1
        messages = b.messages()
        assert "get path to mounted sdx" not in messages
        assert "failed to mount sdb to " + OWN_MOUNT in messages
    else:
        # The package's path would be cut: no package is taken from it.
        log = b.run(until=SERVICE_PHASE)
        line = next(l for l in log if l.message.startswith("failed to find task file: "))
        assert (line.level, line.message) == ("I", "failed to find task file: " + mount_at +
                                              "/command.f")
        assert "work list was created" not in [l.message for l in log]
    assert (b.stick_out / "command.f").read_bytes() == data


@pytest.mark.parametrize("value,searched", [("0", False), ("1", True), ("", True)],
                         ids=["no_search", "one", "empty"])
def test_a_start_told_not_to_search_goes_to_the_memory_watch(board, package, value, searched):
    # The start file sets USB_TOOLS_SEARCH=0 when the stick of its last start
    # (one the daemon could not take in) is still in: the stick is left
    # alone, and the watch starts. Only "0" says so.
    data = package({"work_list.f": "<0001>{trace.sh}\n", "trace.sh": TRACE_SCRIPT})
    b = board(stick=Stick({"command.f": data}), env={"USB_TOOLS_SEARCH": value})
    log = [(l.level, l.message) for l in b.run(until=SERVICE_PHASE)]
    log = log[:log.index(("E", SERVICE_PHASE)) + 1]
    skipped = ("W", "USB stick not searched at this start (USB_TOOLS_SEARCH=0): the memory "
                    "watch starts")
    if searched:
        assert skipped not in log
        assert ("I", "work list was created") in log
        return
    assert log[0] == skipped
    assert not any(m in ("USB_SEARCH PART", "usb detected") for _, m in log), log
    assert (b.stick_out / "command.f").read_bytes() == data
    assert not (b.home / "trace").exists()
