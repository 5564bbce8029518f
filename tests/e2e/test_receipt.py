"""The receipt the daemon leaves on the stick, usb_tools_receipt.txt, as the
service engineer reads it on a PC: written whenever a command.f was found
(taken in or refused), never otherwise, never through a link, and never at
the cost of anything else the daemon does."""

import datetime
import json
import re
import signal
import socket
import subprocess

import pytest

from harness import LOG_LINE, Stick, script, wait_until
from test_intake import package  # noqa: F401  (a fixture)
from test_signature import keys, signed, tool  # noqa: F401  (fixtures)
from test_signature import BOARD_FILE, key_id, policy_setup, stick_files

SERVICE_PHASE = "failed to check memory"
RECEIPT = "usb_tools_receipt.txt"
TEMP_NAME = "usb_tools_receipt.tmp"
TEMP = "/home/velmarok/ut_temp/"
# The head's lines in their order; the last four only for a package whose
# signature verified.
HEADER_KEYS = ["board", "board file", "host", "version", "time", "package", "package size",
               "package checksum", "signature"]
SIGNED_KEYS = HEADER_KEYS + ["signature key id", "signature timestamp", "signature sequence",
                             "ledger"]
NO_BOARD_FILE = "no id: there is no board file /etc/usb_tools/board"
TIME = re.compile(r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \d{3}$")


class Receipt:
    """A receipt's parts: the header's values, the row lines and the output
    lines below each (output[i] for rows[i]), the log part (its lines, each
    matched against the log line format) and the rest."""

    def __init__(self, text):
        lines = text.split("\n")
        assert lines[-1] == "", "the receipt ends with a whole line"
        lines = lines[:-1]
        assert lines[0] == "usb_tools receipt"
        at = lines.index("log:")
        self.header = {}
        self.rows = []
        self.output = []
        for line in lines[1:at]:
            if line.startswith("    | "):
                self.output[-1].append(line[len("    | "):])
                continue
            key, _, value = line.partition(": ")
            if key.startswith("row "):
                self.rows.append(line)
                self.output.append([])
            else:
                assert key in SIGNED_KEYS and key not in self.header, line
                self.header[key] = value
        assert list(self.header) in (HEADER_KEYS, SIGNED_KEYS), list(self.header)
        self.log = []
        self.tail = []
        for line in lines[at + 1:]:
            m = LOG_LINE.match(line)
            if m:
                assert not self.tail, "log lines are kept without a gap"
                self.log.append((m.group(8), m.group(12)))
            else:
                self.tail.append(line)

    def messages(self, level=None):
        return [m for lv, m in self.log if level is None or lv == level]


def receipt_of(b):
    path = b.stick_out / RECEIPT
    assert path.is_file(), sorted(p.name for p in b.stick_out.iterdir())
    assert not (b.stick_out / TEMP_NAME).exists()
    return Receipt(path.read_text())


def test_receipt_after_a_package_taken_in_shows_every_row_and_the_log_at_level_3(
        board, package, build_dir):
    # The log settings say errors only: the receipt still explains itself.
    # three.sh removes gone.sh: its row can start when the package is taken
    # in, and fails in the walk.
    rows = ("<0001>{ok.sh}\n<0001>{three.sh}\n<0003>{ok.sh}\n<0001>{gone.sh}\n"
            "<0002>{remove_temp_folder}\n<0002>{remove_ut_update_file}\n")
    files = {"work_list.f": rows, "ok.sh": script("echo ok >> /home/trace\n"),
             "three.sh": script('echo three >> /home/trace\nrm "$(dirname "$0")/gone.sh"\n'
                                "exit 3\n"),
             "gone.sh": script("echo gone >> /home/trace\n")}
    b = board(stick=Stick({"command.f": package(files, scramble=True),
                           "keep.txt": "the engineer's file\n"}), log_level=1)
    (b.home / "velmarok" / "var" / "main_ut").write_text("kept: its row did not run")
    b.run(until=SERVICE_PHASE)

    r = receipt_of(b)
    assert r.header["board"] == NO_BOARD_FILE
    assert r.header["board file"] == "none"
    assert r.header["host"] == socket.gethostname()
    assert r.header["version"] == "8"
    assert TIME.match(r.header["time"]), r.header["time"]
    assert r.header["package"] == "taken in"
    assert r.header["signature"] == "not checked"
    assert r.rows == [
        "row 1: <0001> ok.sh: exit status 0",
        "row 2: <0001> three.sh: exit status 3",
        "row 3: <0003> ok.sh: passed over",
        "row 4: <0001> gone.sh: failed",
        "row 5: <0002> remove_temp_folder: not run",
        "row 6: <0002> remove_ut_update_file: not run",
    ]
    # Exit statuses are recorded, not acted on: the walk went on after 3.
    assert (b.home / "trace").read_text() == "ok\nthree\n"
    assert (b.home / "velmarok" / "var" / "main_ut").exists()

    # The log part: the start-up phase from its first line, levels 1 to 3.
    info = r.messages("I")
    assert r.log[0] == ("I", "USB_SEARCH PART")
    for line in ["TASK_SEARCH PART", "file is crypted, need to repare", "CRC of packed is OK",
                 "work list was created", "TASK_EXECUTE_PART", f"execute script: {TEMP}ok.sh",
                 f"execute script: {TEMP}three.sh"]:
        assert line in info, line
    assert r.log[-2:] == [
        ("E", f"failed to find script file: {TEMP}gone.sh"),
        ("E", "failed to execute script: gone.sh"),
    ]
    assert r.tail == []
    # The log files hold errors only, as c_log.ini says; the receipt's error
    # lines are the same lines, each byte escaped once in both.
    assert {l.level for l in b.log()} == {"E"}
    assert "\x1b" not in b.log_text()
    errors = b.messages("E")
    assert errors[:len(r.messages("E"))] == r.messages("E")
    assert not any(m.startswith("failed to write receipt") for m in b.messages())

    assert sorted(p.name for p in b.stick_out.iterdir()) == ["keep.txt", RECEIPT]
    assert_ut_pack_reads_it_so(build_dir, b.stick_out / RECEIPT, r)
    # As text: the failed row, and the error lines that say why.
    said = subprocess.run([build_dir / "ut_pack", "receipt", b.stick_out / RECEIPT],
                          capture_output=True, text=True).stdout
    assert "row 4: <0001> gone.sh: failed (FAILED)\n" in said
    errors = said[said.index("log: 2 error lines:\n"):].splitlines()[1:]
    assert [e.split(": ")[-1] for e in errors] == [f"{TEMP}gone.sh", "gone.sh"], said
    assert "failed to find script file" in errors[0]


def stored_checksum(build_dir, package_path):
    """The checksum a package stores, as ut_pack list shows it."""
    done = subprocess.run([build_dir / "ut_pack", "list", "--json", package_path],
                          capture_output=True, text=True)
    return json.loads(done.stdout)["checksum"]["stored"]


def assert_ut_pack_reads_it_so(build_dir, path, r):
    """ut_pack receipt --json (what the page shows) reads the daemon's receipt
    as the test's own reader does: head, rows with outcomes and output, log."""
    done = subprocess.run([build_dir / "ut_pack", "receipt", "--json", path],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    read = json.loads(done.stdout)
    assert read["receipt"] is True
    assert dict(read["head"]) == r.header
    assert read["taken_in"] == (r.header["package"] == "taken in")
    assert [f"row {x['number']}: <{x['code']}> {x['name']}: {x['outcome']}"
            for x in read["rows"]] == r.rows
    assert [x["good"] for x in read["rows"]] == [
        row.endswith(": exit status 0") or row.endswith(": done") for row in r.rows]
    assert [x["output"] for x in read["rows"]] == r.output
    assert [(x["level"], LOG_LINE.match(x["text"]).group(12)) for x in read["log"]] == r.log

def test_control_bytes_of_a_row_are_escaped_once_in_the_log_and_the_receipt(board, package):
    # A row that would wipe the engineer's terminal and forge a line; its
    # backslash must read back as itself.
    name = "ev\x1b[2J\rgone\\x41.sh"
    shown = "ev\\x1b[2J\\x0dgone\\x5cx41.sh"
    files = {"work_list.f": "<0001>{" + name + "}\n", "ok.sh": script("exit 0\n")}
    b = board(stick=Stick({"command.f": package(files)}), log_level=3)
    b.run(until=SERVICE_PHASE)
    # Refused before it leaves the stick: the row cannot start.
    expected = [f"package refused: row 1: <0001> {shown}: script name is not a plain file name "
                "(only A-Z a-z 0-9 . _ -, not beginning with -); rename the script "
                "ev__2J_gone_x41.sh, in the package and in the row"]
    text = b.log_text()
    assert "\x1b" not in text and "\r" not in text
    errors = b.messages("E")
    assert errors[:1] == expected
    r = receipt_of(b)
    assert r.messages("E")[:1] == expected
    assert r.header["package"] == "refused"
    assert r.rows == []


def test_receipt_after_a_package_with_a_bad_checksum_says_refused(board, package, build_dir):
    files = {"work_list.f": "<0001>{ok.sh}\n", "ok.sh": script("touch /home/trace\n")}
    data = bytearray(package(files, scramble=True))
    data[810] ^= 0x40
    b = board(stick=Stick({"command.f": bytes(data)}), log_level=1)
    b.run(until=SERVICE_PHASE)

    r = receipt_of(b)
    assert r.header["package"] == "refused"
    # Named by the checksum it stores, which its bytes no longer match.
    assert r.header["package size"] == str(len(data))
    assert r.header["package checksum"] == stored_checksum(build_dir, b.stick_out / "command.f")
    assert r.rows == []
    assert r.log[0] == ("I", "USB_SEARCH PART")
    crc = [m for m in r.messages("E") if m.startswith("CRC error: read crc = ")]
    assert len(crc) == 1
    assert r.messages("E")[-1] == "failed to unpack task file"
    assert "TASK_EXECUTE_PART" not in r.messages()
    # The package stays for the next start; nothing ran.
    assert (b.stick_out / "command.f").read_bytes() == bytes(data)
    assert not (b.home / "trace").exists()


def test_no_receipt_on_a_stick_without_a_package(board):
    b = board(stick=Stick({"other.txt": "x"}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]
    assert "failed to find task file: /media/stick/command.f" in messages
    assert sorted(p.name for p in b.stick_out.iterdir()) == ["other.txt"]


def test_read_only_stick_gets_no_receipt_and_the_daemon_goes_on(board, package):
    files = {"work_list.f": "<0001>{ok.sh}\n", "ok.sh": script("touch /home/trace\n")}
    b = board(stick=Stick({"command.f": package(files)}, read_only=True))
    b.start()
    b.wait_for(SERVICE_PHASE)
    b.wait_for(SERVICE_PHASE, count=2)
    assert b.running()
    b.stop()
    lines = [l for l in b.log() if "receipt" in l.message]
    assert [(l.level, l.message) for l in lines] == [
        ("E", f"failed to write receipt /media/stick/{RECEIPT}: Read-only file system")]
    assert (b.home / "trace").exists()
    assert sorted(p.name for p in b.stick_out.iterdir()) == ["command.f"]


def test_links_under_the_receipts_names_are_replaced_never_followed(board, package):
    files = {"work_list.f": "<0002>{remove_temp_folder}\n"}
    b = board(stick=Stick({"command.f": package(files)}))
    target = b.home / "target"
    target.write_text("the board's file\n")
    b.setup = [f"ln -s /home/target /media/stick/{TEMP_NAME}",
               f"ln -s /home/target /media/stick/{RECEIPT}"]
    b.run(until=SERVICE_PHASE)

    assert target.read_text() == "the board's file\n"
    assert not (b.stick_out / RECEIPT).is_symlink()
    r = receipt_of(b)
    assert r.rows == ["row 1: <0002> remove_temp_folder: done"]
    assert sorted(p.name for p in b.stick_out.iterdir()) == [RECEIPT]


def test_a_folder_under_the_receipts_name_leaves_the_stick_as_it_was(board, package):
    files = {"work_list.f": "<0002>{remove_temp_folder}\n"}
    b = board(stick=Stick({"command.f": package(files)}))
    b.setup = [f"mkdir /media/stick/{RECEIPT}"]
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]

    assert f"failed to write receipt /media/stick/{RECEIPT}: Is a directory" in messages
    assert "execute function: remove_temp_folder" in messages
    assert (b.stick_out / RECEIPT).is_dir()
    assert sorted(p.name for p in b.stick_out.iterdir()) == [RECEIPT]


def test_full_stick_gets_no_receipt_and_keeps_its_package(board, package):
    files = {"work_list.f": "<0001>{ok.sh}\n", "ok.sh": script("touch /home/trace\n")}
    data = bytearray(package(files, scramble=True))
    data[810] ^= 0x40
    b = board(stick=Stick({"command.f": bytes(data)}))
    b.setup = ["mount -o remount,size=1m /media/stick",
               "dd if=/dev/zero of=/media/stick/filler bs=4k 2>/dev/null || true"]
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]

    assert [m for m in messages if "receipt" in m] == [
        f"failed to write receipt /media/stick/{RECEIPT}: No space left on device"]
    assert "failed to unpack task file" in messages
    assert sorted(p.name for p in b.stick_out.iterdir()) == ["command.f", "filler"]
    assert (b.stick_out / "command.f").read_bytes() == bytes(data)


def test_no_receipt_into_the_mount_folder_of_a_stick_a_script_unmounted(board, package):
    files = {"work_list.f": "<0001>{eject.sh}\n",
             "eject.sh": script("umount /media/stick && touch /home/ejected\n")}
    b = board(stick=Stick({"command.f": package(files)}))
    messages = [l.message for l in b.run(until=SERVICE_PHASE)]

    assert (b.home / "ejected").exists()
    assert f"failed to write receipt /media/stick/{RECEIPT}: the stick is no longer there" in \
        messages
    assert list((b.media / "stick").iterdir()) == []


# Leaves a child that writes 1 MB over ten seconds (of the real clock, the
# child is out of the daemon's fast clock), after a second's wait.
BACKGROUND_SCRIPT = script("""
    echo "own line 1"
    (env -u LD_PRELOAD -u FAKETIME sh -c '
        sleep 1
        i=0
        while [ $i -lt 100 ]; do yes child | head -c 10240; sleep 0.1; i=$((i+1)); done
        touch /home/child_done') &
    echo "own line 2" >&2
""")


def test_background_child_of_a_script(board, package, build_dir):
    files = {"work_list.f": "<0001>{bg.sh}\n<0001>{second.sh}\n<0001>{nosh.sh}\n",
             "bg.sh": BACKGROUND_SCRIPT,
             "second.sh": script("""
                 [ -e /home/child_done ] && echo late > /home/second || echo early > /home/second
                 echo second done
             """),
             # Its interpreter is not on the board: the shell finds none.
             "nosh.sh": "#!/no/such/sh\necho never\n"}
    b = board(stick=Stick({"command.f": package(files)}))
    b.start()
    b.wait_for("execute script: " + TEMP + "nosh.sh")
    # The walk went on while the child wrote; the child ends unharmed.
    wait_until(lambda: (b.home / "child_done").exists(), timeout=60, what="the child's end")
    b.wait_for(SERVICE_PHASE)
    b.stop()
    assert (b.home / "second").read_text() == "early\n"
    r = receipt_of(b)
    assert r.rows == ["row 1: <0001> bg.sh: exit status 0",
                      "row 2: <0001> second.sh: exit status 0",
                      "row 3: <0001> nosh.sh: not found (exit status 127)"]
    assert r.output[0] == ["own line 1", "own line 2"]
    assert r.output[1] == ["second done"]
    said = subprocess.run([build_dir / "ut_pack", "receipt", b.stick_out / RECEIPT],
                          capture_output=True, text=True).stdout
    assert "row 1: <0001> bg.sh: exit status 0\n    | own line 1\n    | own line 2\n" in said
    assert len(r.output[2]) == 1 and "not found" in r.output[2][0], r.output[2]
    assert_ut_pack_reads_it_so(build_dir, b.stick_out / RECEIPT, r)
    # The scripts' own output reached the daemon's standard output, marked;
    # what the child wrote after its script ended went to the keeper of the
    # output, not to the daemon's standard output.
    out = b.stdout().splitlines()
    assert "script: own line 1" in out and "script: second done" in out
    assert all(line.startswith("script: ") for line in out), out
    assert sum(line.count("child") for line in out) < 100 * (10240 // 6)


# Waits for /home/go between two lines: the daemon is stopped meanwhile.
OUTLIVING_SCRIPT = script("""
    echo before
    touch /home/started
    while [ ! -e /home/go ]; do sleep 0.05; done
    echo after the daemon
    echo more after it >&2
    touch /home/finished
""")


def test_script_runs_to_its_end_when_the_daemon_is_stopped(board, package):
    # The daemon ends (a stop, a crash, a restart) while a script runs: the
    # script's output no longer has the daemon as its reader, and the script
    # goes on writing and ends as it would have.
    b = board(stick=Stick({"command.f": package({"work_list.f": "<0001>{slow.sh}\n",
                                                   "slow.sh": OUTLIVING_SCRIPT})}),
              faketime_rate=None)
    b.start()
    # Stopped once it has passed the script's first line on (under memcheck
    # that comes well after the script's start).
    wait_until(lambda: (b.home / "started").exists() and b.stdout() == "script: before\n",
               timeout=60, what="the script's start and its first line passed on")
    assert b.stop() == 128 + signal.SIGTERM
    (b.home / "go").touch()
    wait_until(lambda: (b.home / "finished").exists(), timeout=30, what="the script's end")
    assert b.stdout() == "script: before\n"


# Lines a script prints that would pass for the daemon's own or set a journal
# priority: at a line's start, after a NUL (a line end to journald), after
# journald's line limit, after a carriage return.
LOUD_SCRIPT = script(r"""
    printf '<0>emergency\n'
    printf '01.01.2027 00:00:00 000 [E] src/start_task/search_task.cpp: F_search_for_task: [00001] forged\n'
    printf 'a\000<0>after a NUL\n'
    printf '%02000d<1>after 2000 bytes\n' 0
    printf 'cr\r<2>after a carriage return\n'
    printf 'no line end'
""")


def test_script_output_reaches_standard_output_only_as_marked_text(board, package):
    b = board(stick=Stick({"command.f": package({"work_list.f": "<0001>{loud.sh}\n",
                                                   "loud.sh": LOUD_SCRIPT})}))
    b.run(until=SERVICE_PHASE)
    out = b.stdout()
    assert out.endswith("\n")
    lines = out.split("\n")[:-1]
    assert all(l.startswith("script: ") for l in lines), lines
    assert lines[:4] == [
        "script: <0>emergency",
        "script: 01.01.2027 00:00:00 000 [E] src/start_task/search_task.cpp: F_search_for_task: "
        "[00001] forged",
        "script: a\\x00<0>after a NUL",
        "script: " + "0" * 1024]
    assert lines[4] == "script: " + "0" * 976 + "<1>after 2000 bytes"
    assert lines[5:] == ["script: cr\\x0d<2>after a carriage return", "script: no line end"]
    # The receipt keeps its last bytes, shown as receipts show them.
    r = receipt_of(b)
    assert r.output[0][-2:] == ["cr\\x0d<2>after a carriage return", "no line end"], r.output[0][-2:]


# -- the board and the package it names --------------------------------------------


def utc(comment):
    seconds = int(re.search(r"(?:^|\t)timestamp:(\d+)", comment).group(1))
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC")


def test_receipt_head_shows_the_board_file_the_decision_read(board, keys, tool, tmp_path):
    # The package's script rewrites the board file: the head still shows the
    # board the package was taken in for.
    src = tmp_path / "src"
    src.mkdir()
    (src / "work_list.f").write_text("<0001>{rewrite.sh}\n")
    (src / "rewrite.sh").write_text(script("""
        printf 'id = RX-99999\\n' > /etc/usb_tools/board
    """))
    pkg = tmp_path / "out" / "command.f"
    pkg.parent.mkdir()
    r = tool("create", "--sign", keys / "ut.sec", "--board", "RX-00042", src, pkg)
    assert r.returncode == 0, r.stderr
    copy = tmp_path / "board_after"
    b = board(stick=Stick(stick_files(pkg.read_bytes(),
                                      pkg.with_name("command.f.minisig").read_text())),
              keys={"board.pub": (keys / "ut.pub").read_text()},
              setup=policy_setup(tmp_path, board_file=BOARD_FILE),
              teardown=[f"cp /etc/usb_tools/board '{copy}'"])
    b.run(until=SERVICE_PHASE)
    assert copy.read_text() == "id = RX-99999\n", "the script ran"
    r = receipt_of(b)
    assert r.rows == ["row 1: <0001> rewrite.sh: exit status 0"]
    assert (r.header["board"], r.header["board file"]) == (
        "RX-00042", "id = RX-00042; type = recorder-v2")


def test_signed_sequenced_package_on_a_board_with_a_board_file_and_a_ledger(
        board, keys, tool, tmp_path, build_dir):
    """The receipt names the board, its board file and the ledger's line for
    the package's key after the intake; ut_pack verify --receipt then
    predicts the same package refused and the next sequence taken in."""
    kid = key_id(keys / "ut.pub")
    made = {}
    for n in (5, 6):
        src = tmp_path / f"src{n}"
        src.mkdir()
        (src / "work_list.f").write_text("<0002>{remove_temp_folder}\n")
        pkg = tmp_path / f"out{n}" / "command.f"
        pkg.parent.mkdir()
        r = tool("create", "--sign", keys / "ut.sec", "--board", "RX-00042", "--sequence", n,
                 "--scramble", src, pkg)
        assert r.returncode == 0, r.stderr
        made[n] = pkg
    data = made[5].read_bytes()
    sig = made[5].with_name("command.f.minisig").read_text()
    # Another key's line, and this key's at 3: the ledger holds both after.
    b = board(stick=Stick(stick_files(data, sig)), keys={"board.pub": (keys / "ut.pub").read_text()},
              setup=policy_setup(tmp_path, board_file=BOARD_FILE + "require = sequence\n",
                                 ledger=f"0000000000000001 9\n{kid} 3\n"))
    b.run(until=SERVICE_PHASE)
    r = receipt_of(b)
    assert list(r.header) == SIGNED_KEYS
    head = {k: v for k, v in r.header.items() if k not in ("time", "signature")}
    assert head == {
        "board": "RX-00042",
        "board file": "id = RX-00042; type = recorder-v2; require = sequence",
        "host": socket.gethostname(),
        "version": "8",
        "package": "taken in",
        "package size": str(len(data)),
        "package checksum": stored_checksum(build_dir, made[5]),
        "signature key id": kid,
        "signature timestamp": utc(sig.splitlines()[2][len("trusted comment: "):]),
        "signature sequence": "5",
        "ledger": f"{kid} 5",
    }
    assert r.rows == ["row 1: <0002> remove_temp_folder: done"]
    receipt = b.stick_out / RECEIPT
    assert_ut_pack_reads_it_so(build_dir, receipt, r)
    read = json.loads(tool("receipt", "--json", receipt).stdout)
    assert (read["older"], read["board"], read["host"]) == (False, "RX-00042",
                                                            socket.gethostname())
    assert read["board_file"] == {"state": "read", "text": "id = RX-00042\ntype = recorder-v2\n"
                                                           "require = sequence\n"}
    assert read["ledger"] == {"state": "read", "key_id": kid, "text": f"{kid} 5\n"}
    assert (read["package_size"], read["signature_sequence"]) == (len(data), "5")

    # The board's own files, as the receipt gives them.
    again = tool("verify", "--key", keys / "ut.pub", "--receipt", receipt, made[5])
    assert again.returncode == 1, again.stdout
    assert (f"{made[5]}: the board refuses the package: sequence 5 of key id {kid}; "
            "this board has taken in 5") in again.stderr
    following = tool("verify", "--key", keys / "ut.pub", "--receipt", receipt, made[6])
    assert following.returncode == 0, following.stderr
    assert (f"{made[6]}: the board RX-00042 takes it in: boards RX-00042: this board is "
            "RX-00042; sequence 6: above 5 taken in before") in following.stdout
    assert "not checked" not in following.stdout
    # The same as --board-file and --ledger with the files themselves.
    (tmp_path / "board").write_text(BOARD_FILE + "require = sequence\n")
    (tmp_path / "ledger").write_text(f"{kid} 5\n")
    for n, done in ((5, again), (6, following)):
        files = tool("verify", "--key", keys / "ut.pub", "--board-file", tmp_path / "board",
                     "--ledger", tmp_path / "ledger", made[n])
        assert (files.returncode, files.stdout, files.stderr) == (
            done.returncode, done.stdout, done.stderr)


def test_unsigned_package_on_a_board_without_a_board_file(board, package, keys, tool, tmp_path,
                                                          build_dir):
    files = {"work_list.f": "<0002>{remove_temp_folder}\n"}
    data = package(files)
    b = board(stick=Stick({"command.f": data}))
    b.run(until=SERVICE_PHASE)
    r = receipt_of(b)
    assert list(r.header) == HEADER_KEYS
    assert (r.header["board"], r.header["board file"], r.header["host"]) == (
        NO_BOARD_FILE, "none", socket.gethostname())
    assert (r.header["package"], r.header["signature"]) == ("taken in", "not checked")
    plain = tmp_path / "plain.f"
    plain.write_bytes(data)
    assert r.header["package size"] == str(len(data))
    assert r.header["package checksum"] == stored_checksum(build_dir, plain)
    receipt = b.stick_out / RECEIPT
    read = json.loads(tool("receipt", "--json", receipt).stdout)
    assert (read["board"], read["board_file"], read["ledger"]["state"]) == (
        None, {"state": "none", "text": ""}, "not in the receipt")
    assert read["signature_key_id"] is None

    # verify --receipt: a board without a board file takes a package made
    # for no board; a sequence is not checked, and it says why.
    src = tmp_path / "src"
    src.mkdir()
    (src / "work_list.f").write_text("<0002>{remove_temp_folder}\n")
    pkg = tmp_path / "out" / "command.f"
    pkg.parent.mkdir()
    assert tool("create", "--sign", keys / "ut.sec", "--sequence", "2", src, pkg).returncode == 0
    done = tool("verify", "--key", keys / "ut.pub", "--receipt", receipt, pkg)
    assert done.returncode == 0, done.stderr
    assert (f"{pkg}: sequence not checked against a ledger: {receipt} has no ledger line: its "
            "package's signature was not verified") in done.stdout
    targeted = tmp_path / "targeted" / "command.f"
    targeted.parent.mkdir()
    assert tool("create", "--sign", keys / "ut.sec", "--board", "RX-00042", src,
                targeted).returncode == 0
    done = tool("verify", "--key", keys / "ut.pub", "--receipt", receipt, targeted)
    assert done.returncode == 1
    assert "made for boards RX-00042; this board has no id" in done.stderr

    # An older usb_tools's receipt names no board file: refused, saying what
    # to give instead.
    older = tmp_path / "older.txt"
    older.write_text("".join(line + "\n" for line in receipt.read_text().splitlines()
                             if not line.startswith(("board file: ", "host: "))))
    done = tool("verify", "--key", keys / "ut.pub", "--receipt", older, pkg)
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        f"{older} names no board file (a receipt of an older usb_tools): give --board-file "
        "and --ledger instead")
    assert done.stdout == ""
    assert json.loads(tool("receipt", "--json", older).stdout)["older"] is True
