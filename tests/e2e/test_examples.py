"""The example packages of examples/, packed by ut_pack and run end to end by
the real daemon, as root, on a board whose /home/velmarok/var/ belongs to the
suite's user (uid 4242), who planted there links to root-only files, to a
root-only folder, to / and to /proc, a hard link to a root-only file (a board
without protected hard links), a FIFO, and files of its own.

The scripts must take nothing of root's to the stick, change no file of
root's, and end by their own limits: the FIFO is never opened, no link is
followed, what they copy is bounded."""

import os
import re
import stat
import subprocess
import tarfile
from pathlib import Path

import pytest

from harness import Stick

EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
WALK_END = "execute function: remove_temp_folder"
SUITE_UID = 4242
SECRET = b"root-only 7f3a9c secret"


@pytest.fixture
def example_stick(build_dir, tmp_path):
    """example_stick(name) -> the stick's files: the example folder packed
    (scrambled) by ut_pack."""
    def make(name):
        pkg = tmp_path / f"{name}.f"
        r = subprocess.run([build_dir / "ut_pack", "create", "--scramble", EXAMPLES / name,
                            tmp_path / "command.f"], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        (tmp_path / "command.f").rename(pkg)
        return {"command.f": pkg.read_bytes()}
    return make


def suite_board(board, files):
    """A board (no faked clock: the scripts keep their own time limits)
    whose suite folder is the hostile user's, and the root files planted
    into it, with their state now."""
    b = board(stick=Stick(files), faketime_rate=0)
    home, var = b.home, b.home / "velmarok" / "var"
    secret = home / "secret.txt"
    secret.write_bytes(SECRET + b"\n")
    history = home / "root_history"
    history.write_bytes(SECRET + b" history\n")
    folder = home / "root_folder"
    folder.mkdir()
    (folder / "inside.txt").write_bytes(SECRET + b" inside\n")
    for path in (secret, history, folder / "inside.txt"):
        path.chmod(0o600)
    folder.chmod(0o700)
    os.link(secret, var / "hard_link")
    (var / "journal").mkdir()
    (var / "journal" / "day1.txt").write_text("channel 1: 4096 records\n")
    for name, target in (("notes.txt", "/home/secret.txt"), ("everything", "/"),
                         ("proc", "/proc"), ("folder", "/home/root_folder"),
                         ("clock_offset.tmp", "/home/secret.txt"),
                         ("service_history", "/home/root_history"),
                         ("clock_offset", "/home/root_folder")):
        os.symlink(target, var / name)
    os.mkfifo(var / "fifo")
    # Everything the user's (the hard link is root's file itself).
    for path in [var, *var.rglob("*")]:
        if path.name != "hard_link":
            os.lchown(path, SUITE_UID, SUITE_UID)
    root_files = [secret, history, folder, folder / "inside.txt"]
    return b, var, {p: state(p) for p in root_files}


def state(path):
    s = path.lstat()
    content = sorted(os.listdir(path)) if path.is_dir() else path.read_bytes()
    return (content, stat.S_IMODE(s.st_mode), s.st_uid, s.st_mtime_ns)


def stick_bytes(b):
    return b"".join(p.read_bytes() for p in b.stick_out.rglob("*") if p.is_file())


def test_service_report_takes_only_what_the_suites_user_may_read(board, example_stick):
    b, var, root_files = suite_board(board, example_stick("service_report"))
    messages = [l.message for l in b.run(until=WALK_END)]
    assert "execute script: /home/velmarok/ut_temp/service_report.sh" in messages
    out = b.stdout().splitlines()
    assert re.fullmatch(r"script: service_report: \d+ kB written to /media/stick/service_report/\S+",
                        out[-1]), out

    (report,) = (b.stick_out / "service_report").iterdir()
    assert SECRET not in stick_bytes(b)
    assert {p: state(p) for p in root_files} == root_files
    with tarfile.open(report / "velmarok-var.tar") as tar:
        members = {m.name: m for m in tar.getmembers()}
        assert tar.extractfile("var/journal/day1.txt").read() == b"channel 1: 4096 records\n"
    # Links are kept as links, never walked; the FIFO is named, never opened;
    # the hard link to root's file could not be read by the suite's user.
    for name, target in (("notes.txt", "/home/secret.txt"), ("everything", "/"),
                         ("proc", "/proc"), ("folder", "/home/root_folder")):
        assert members[f"var/{name}"].issym() and members[f"var/{name}"].linkname == target
    assert members["var/fifo"].isfifo()
    assert "var/hard_link" not in members
    assert not any(name.startswith(("var/everything/", "var/proc/", "var/folder/"))
                   for name in members)
    # The daemon's own files are there as plain files.
    assert (report / "usb_tools" / "c_log.ini").read_text() == (b.work / "c_log.ini").read_text()
    assert any((report / "usb_tools" / "logs").iterdir())


def test_service_report_is_bounded_by_its_limit(board, example_stick):
    b, var, _ = suite_board(board, example_stick("service_report"))
    with open(var / "huge.bin", "wb") as f:
        f.truncate(1 << 30)
    os.chown(var / "huge.bin", SUITE_UID, SUITE_UID)
    b.run(until=WALK_END)
    (report,) = (b.stick_out / "service_report").iterdir()
    size = (report / "velmarok-var.tar").stat().st_size
    assert size <= 65536 * 1024
    assert re.search(r"^script: service_report: velmarok-var\.tar cut at \d+ kB$", b.stdout(), re.M)
    total = sum(p.stat().st_size for p in report.rglob("*") if p.is_file())
    assert total <= 65536 * 1024


def test_set_board_clock_writes_as_the_suites_user(board, example_stick):
    b, var, root_files = suite_board(board, example_stick("set_board_clock"))
    b.run(until=WALK_END)
    assert {p: state(p) for p in root_files} == root_files
    # The offset replaced the link put at its name, as the suite's own file;
    # the planted temporary name was never written through.
    offset = var / "clock_offset"
    assert not offset.is_symlink() and offset.read_text() == "120\n"
    assert offset.stat().st_uid == SUITE_UID
    assert os.readlink(var / "clock_offset.tmp") == "/home/secret.txt"
    assert not any(n.startswith(".clock_offset") for n in os.listdir(var))
    # The history is a link to root's file: the suite's user cannot append
    # to it, and the script says so.
    assert os.readlink(var / "service_history") == "/home/root_history"
    assert "script: set_clock: service_history could not be written" in b.stdout()


def test_set_board_clock_on_a_suite_folder_of_its_own(board, example_stick):
    b = board(stick=Stick(example_stick("set_board_clock")), faketime_rate=0)
    var = b.home / "velmarok" / "var"
    os.chown(var, SUITE_UID, SUITE_UID)
    b.run(until=WALK_END)
    assert b.stdout().splitlines() == ["script: set_clock: clock offset 120 s"]
    assert (var / "clock_offset").read_text() == "120\n"
    (line,) = (var / "service_history").read_text().splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ clock offset set to 120 s", line)
    assert {p.stat().st_uid for p in var.iterdir()} == {SUITE_UID}
