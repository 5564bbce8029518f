"""The layers' check fails on an include against the layers and on a circle
of includes, in common/ and among ut_pack's modules, and passes a tree
that keeps them."""

import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parent / "check_layers.py"

# The tree every case starts from: it keeps the layers.
GOOD = {
    "common/base/open_file.h": "",
    "common/base/open_file.cpp": '#include "open_file.h"\n',
    "common/log/log_c.cpp": '#include "../base/open_file.h"\n',
    "common/signing/minisign.cpp": '#include "../base/open_file.h"\n',
    "common/test_utility/test_utility.cpp": '#include "../log/log_c.h"\n#include "../signing/minisign.h"\n',
    "tools/ut_pack/board_check.h": "",
    "tools/ut_pack/board_check.cpp": '#include "board_check.h"\n#include "json_report.h"\n',
    "tools/ut_pack/json_report.h": '#include "../../common/signing/minisign.h"\n',
    "tools/ut_pack/json_report.cpp": '#include "json_report.h"\n',
}

CASES = [
    ("the layers kept", {}, []),
    ("log includes test_utility", {"common/log/log_c.cpp": '#include "../test_utility/test_utility.h"\n'},
     ["common/log/log_c.cpp includes common/test_utility/, which is not below common/log/",
      "a circle of includes among the folders of common/: log -> test_utility -> log"]),
    ("base includes log", {"common/base/open_file.cpp": '#include "../log/log_c.h"\n'},
     ["common/base/open_file.cpp includes common/log/, which is not below common/base/",
      "a circle of includes among the folders of common/: base -> log -> base"]),
    ("a folder without a place", {"common/crypto/x.cpp": ""},
     ["common/crypto/ has no place in the layers (COMMON_LAYERS in check_layers.py)"]),
    ("a circle of ut_pack's modules, through a header",
     {"tools/ut_pack/json_report.h": '#include "board_check.h"\n'},
     ["a circle of includes among the modules of tools/ut_pack/: board_check -> json_report -> board_check"]),
]


@pytest.mark.parametrize("name,changes,faults", CASES, ids=[c[0] for c in CASES])
def test_layers_and_circles(tmp_path, name, changes, faults):
    for path, text in {**GOOD, **changes}.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    run = subprocess.run([sys.executable, CHECK, tmp_path], capture_output=True, text=True)
    assert run.stdout.splitlines() == faults
    assert run.returncode == (1 if faults else 0)
