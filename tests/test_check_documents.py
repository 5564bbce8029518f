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
