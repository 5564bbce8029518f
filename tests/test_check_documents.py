"""The documents' check finds a log text that the code no longer writes, and
takes the forms in which the documents quote the texts it does write."""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parent / "check_documents.py"

CODE = r'''
void f() {
    LOG_MSG(LVL_ERROR, "failed to mount %s to %s", a, b);
    LOG_MSG(LVL_ERROR, "package refused: %s", why);
    refuse(out, "made for %s %s; this board %s %s", field, shown, is, mine);
    LOG_MSG(LVL_WARNING, "temp folder is not the one: %s; "
                         "the script runs", path);  // "not a log text"
    char c = '"';
}
'''

CASES = [
    ("failed to mount %s to %s", True),
    ("failed to mount sdb1 to /media/usb_tools_folder/", True),
    ("failed to mount %s", True),
    ("Mount error: %s", False),
    ("failed to mount %s onto %s", False),
    ("package refused: %s", True),
    ("package refused: made for boards RX-1,RX-2; this board is RX-3", True),
    ("package refused: made for boards ...", True),
    ("package refused: no such reason in the code", False),
    ("temp folder is not the one: %s; the script runs", True),
    ("not a log text", False),
]


@pytest.mark.parametrize("quote,found", CASES, ids=[q for q, _ in CASES])
def test_quotes_are_found_in_the_code_or_refused(tmp_path, quote, found):
    (tmp_path / "src").mkdir()
    (tmp_path / "common").mkdir()
    (tmp_path / "src" / "f.cpp").write_text(CODE)
    document = tmp_path / "guide.md"
    document.write_text(f'| a line | `"{quote}"` (level 1) |\n| not quoted | `make` |\n')
    r = subprocess.run([sys.executable, CHECK, tmp_path, document], capture_output=True,
                       text=True)
    assert r.returncode == (0 if found else 1), r.stdout
    assert ("not in the code" in r.stdout) == (not found)


SOURCE = """int main() {
    setup();
    LOG_MSG(LVL_INFO, "USB_SEARCH PART");
    LOG_MSG(LVL_INFO,
            "execute script: %s", path);
}
"""
EXAMPLE = "13.12.2026 22:51:32 532 [I] {file:<29}: {function:<29}: [{line:05d}] {message}"
LOG_LINES = [
    ("as_written", "src/usb_tools.cpp", "main", 3, "USB_SEARCH PART", True),
    ("call_over_two_lines", "src/usb_tools.cpp", "main", 5, "execute script: /home/x.sh", True),
    ("line_moved", "src/usb_tools.cpp", "main", 52, "USB_SEARCH PART", False),
    ("other_function", "src/usb_tools.cpp", "F_search_for_usb", 3, "USB_SEARCH PART", False),
    ("other_text", "src/usb_tools.cpp", "main", 3, "TASK_SEARCH PART", False),
    ("no_such_file", "src/usb_search.cpp", "main", 3, "USB_SEARCH PART", False),
]


@pytest.mark.parametrize("file,function,line,message,found",
                         [c[1:] for c in LOG_LINES], ids=[c[0] for c in LOG_LINES])
def test_example_log_lines_name_the_place_that_writes_them(tmp_path, file, function, line,
                                                           message, found):
    (tmp_path / "src").mkdir()
    (tmp_path / "common").mkdir()
    (tmp_path / "src" / "usb_tools.cpp").write_text(SOURCE)
    document = tmp_path / "guide.md"
    example = EXAMPLE.format(file=file, function=function, line=line, message=message)
    document.write_text(f"A line of the log:\n\n    {example}\n")
    r = subprocess.run([sys.executable, CHECK, tmp_path, document], capture_output=True,
                       text=True)
    assert r.returncode == (0 if found else 1), r.stdout
    assert ("example log line" in r.stdout) == (not found)


FIGURE_CASES = [
    ("fuzz_as_run", "the fuzz targets for 10\nseconds each", True),
    ("fuzz_stale", "the fuzz targets for 20\nseconds each", False),
    ("fuzz_each_for", "runs each for 20 seconds, two at a time", False),
    ("guard_as_held", "stays under 200,000 bytes stripped", True),
    ("guard_stale", "stays under 150,000 bytes stripped", False),
]


@pytest.mark.parametrize("text,held", [c[1:] for c in FIGURE_CASES],
                         ids=[c[0] for c in FIGURE_CASES])
def test_stated_figures_are_the_ones_the_scripts_hold(tmp_path, text, held):
    (tmp_path / "src").mkdir()
    (tmp_path / "common").mkdir()
    (tmp_path / "scripts").mkdir()
    (tmp_path / "bench").mkdir()
    (tmp_path / "scripts" / "test").write_text('  "$UT_ROOT/fuzz/run" --time 10\n')
    (tmp_path / "bench" / "footprint").write_text('if [ "$armhf_size" -ge 200000 ]; then\n')
    document = tmp_path / "guide.md"
    document.write_text(f"It {text}.\n")
    r = subprocess.run([sys.executable, CHECK, tmp_path, document], capture_output=True,
                       text=True)
    assert r.returncode == (0 if held else 1), r.stdout
