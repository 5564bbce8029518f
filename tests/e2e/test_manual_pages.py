"""The manual pages (docs/man/) list what the programs accept: each option
of ut_pack(1), command by command, and of usb_tools(8) is the programs' own
(their --help names the same ones, and each is taken), and usb_tools-start(8)
names the settings the start file reads."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent.parent
MAN = SOURCE / "docs" / "man"
sys.path.insert(0, str(SOURCE / "tests"))
import check_documents  # noqa: E402
OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")


def roff_text(page):
    """The page's text with roff's escaped minus signs as plain ones."""
    return (MAN / page).read_text().replace("\\-", "-")


def sections(text, macro):
    """{heading: body} of the page's sections of one level (.SH or .SS)."""
    parts = re.split(rf"^\.{macro} (.*)$", text, flags=re.M)
    return {parts[i].strip('"'): parts[i + 1] for i in range(1, len(parts), 2)}


def options(text):
    return set(OPTION.findall(text))


@pytest.fixture(scope="module")
def ut_pack(build_dir):
    def run(*args):
        return subprocess.run([build_dir / "ut_pack", *args], capture_output=True, text=True)
    return run


def ut_pack_commands():
    text = roff_text("ut_pack.1")
    commands = sections(sections(text, "SH")["COMMANDS"], "SS")
    return {heading.split()[1]: body for heading, body in commands.items()}


def test_ut_pack_page_has_every_command_and_its_options(ut_pack):
    commands = ut_pack_commands()
    usage = ut_pack("--help").stdout
    assert set(commands) == set(re.findall(r"^  ut_pack ([a-z-]+)", usage, flags=re.M))
    for command, body in commands.items():
        told = ut_pack(command, "--help").stdout
        assert options(body) == options(told) - {"--help"}, command


def test_ut_pack_takes_every_option_its_page_lists(ut_pack):
    for command, body in ut_pack_commands().items():
        for option in sorted(options(body)):
            # A value (or an argument, for a switch), then --help: the usage
            # of the command, never "unknown option".
            r = ut_pack(command, option, "x", "--help")
            assert r.returncode == 0 and "unknown option" not in r.stderr, (command, option,
                                                                            r.stderr)
    general = options(sections(roff_text("ut_pack.1"), "SH")["OPTIONS"])
    assert set(re.findall(r"^  (-[-a-z]+)", ut_pack("--help").stdout, flags=re.M)) <= general
    for option in sorted(general):
        # An option with values before the command: its values, then --version.
        r = ut_pack(option, "--version") if option == "-v" else \
            ut_pack(option, "THING", "NAME", "--version") if option == "--show-as" else \
            ut_pack(option)
        assert r.returncode == 0 and r.stdout, (option, r.stderr)


def test_usb_tools_page_lists_its_options(build_dir, tmp_path):
    # -about logs, into c_log.ini and logs/ of its working folder: the
    # test's own, never the checkout.
    listed = options(sections(roff_text("usb_tools.8"), "SH")["OPTIONS"])
    usage = subprocess.run([build_dir / "usb_tools", "--help"], capture_output=True,
                           text=True, cwd=tmp_path).stdout
    assert listed == options(usage) == {"-about", "--version", "--help"}
    for option in sorted(listed):
        r = subprocess.run([build_dir / "usb_tools", option], capture_output=True, text=True,
                           timeout=10, cwd=tmp_path)
        assert r.returncode == 0 and r.stdout, option


def test_usb_tools_page_quotes_log_lines_of_the_code():
    diagnostics = sections(roff_text("usb_tools.8"), "SH")["DIAGNOSTICS"]
    quotes = re.findall(r'"([^"]+)"', diagnostics)
    assert len(quotes) >= 8
    code = check_documents.code_of(SOURCE)
    assert [q for q in quotes if not code.found(check_documents.items_of_quote(q))] == []


def test_usb_tools_start_page_names_the_settings_it_reads():
    listed = set(re.findall(r"USB_TOOLS_[A-Z_]+",
                            sections(roff_text("usb_tools-start.8"), "SH")["ENVIRONMENT"]))
    script = (SOURCE / "contrib" / "busybox" / "usb_tools-start").read_text()
    read = set(re.findall(r"\$\{?(USB_TOOLS_[A-Z_]+)", script))
    assert listed == read
