"""The options of sticks plugged in and pulled out while a board runs, on
the host: what boot and boot-systemd refuse before they boot anything, and
the board's requests in its transcript."""

import pytest

import board

pytestmark = pytest.mark.host_only


@pytest.fixture
def sticks(tmp_path):
    for name in ("first.img", "second.img"):
        (tmp_path / name).write_bytes(b"\0" * 512)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "first.img").write_bytes(b"\0" * 512)
    (tmp_path / "with,comma.img").write_bytes(b"\0" * 512)
    (tmp_path / "scenario.sh").write_text("true\n")
    return tmp_path


REFUSED = [
    (["--plug-stick", "missing.img@2"], "no stick image"),
    (["--plug-stick", "first.img@two"], "must be a number"),
    (["--plug-stick", "first.img@1.2345"], "must be a number"),
    (["--plug-stick", "first.img@-1"], "must be a number"),
    (["--plug-stick", "first.img@1", "--plug-stick", "other/first.img@3"], "two sticks named first"),
    (["--stick", "first.img", "--plug-stick", "other/first.img"], "two sticks named first"),
    (["--plug-stick", "with,comma.img@1"], "name is the file name"),
    (["--plug-stick", "first.img@1", "--pull-stick", "second@3"], "no stick second"),
    (["--plug-stick", "first.img@1", "--pull-stick", "first"], "STICK@NUMBER"),
    (["--plug-stick", "first.img@1", "--pull-stick", "first@soon"], "must be a number"),
    (["--plug-stick", "first.img", "--stick-read-bps", "first@0"], "whole number of bytes"),
    (["--plug-stick", "first.img", "--stick-read-bps", "second.img@1000"], "no stick second"),
    (["--plug-stick"], "needs a value"),
]


@pytest.mark.parametrize("command", ["boot", "boot-systemd"])
@pytest.mark.parametrize("options,message", REFUSED)
def test_stick_options_that_cannot_work_are_refused_before_the_boot(sticks, command, options,
                                                                     message):
    result = board.subprocess.run(
        [str(board.BOARD), command, "--guest", "scenario.sh", *options],
        cwd=sticks, stdin=board.subprocess.DEVNULL, capture_output=True, text=True,
    )
    assert result.returncode != 0
    assert message in result.stderr, result.stderr


def test_stick_options_of_the_harness():
    assert board.stick_args(
        plug=[("/t/first.img", 2), "/t/second.img", ("/t/third.img", 0.5)],
        pull=[("first", 10), ("/t/second.img", 12.25)],
        read_bps={"/t/second.img": 1048576},
    ) == [
        "--plug-stick", "/t/first.img@2", "--plug-stick", "/t/second.img",
        "--plug-stick", "/t/third.img@0.5", "--pull-stick", "first@10",
        "--pull-stick", "/t/second.img@12.25", "--stick-read-bps", "/t/second.img@1048576",
    ]
    assert board.stick_name("/t/second.img") == "second"


def test_the_boards_requests_for_sticks_are_read_and_are_no_problems():
    t = board.parse_transcript(
        "@@ut-board ready 2.0\r\n@@ut-board plug-stick second\r\n"
        "@@ut-board pull-stick first\r\n@@ut-board pull-stick second\r\n@@ut-board exit 0\r\n"
    )
    assert t.plugs_asked == ["second"]
    assert t.pulls_asked == ["first", "second"]
    assert t.problems == []
