"""The page build-web/ut_pack.html in headless Chromium, opened from file://:
its packages are the command line's byte for byte, its verdicts are the
board's (the files judged by their names on the stick), it makes nothing that
was not asked for, its words name its own controls and the files picked, it
shows a receipt, it fits 360 and 1920 pixels, and the browser's console stays
free of errors. Run by ./scripts/web --test, where the network is switched
off; UT_PAGE_SHOTS=FOLDER keeps the layout test's screenshots there."""

import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

# UT_E2E_REQUIRED=1 (./scripts/test): a page test that cannot run here
# fails instead of being skipped.
REQUIRED = os.environ.get("UT_E2E_REQUIRED") == "1"
if not REQUIRED:
    pytest.importorskip("selenium", reason="needs Debian's python3-selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
GOOD_ROWS = "<0001>{run.sh}\n<0002>{remove_temp_folder}\n"
# Picked in an order that is not the names' order: the page packs them in
# the names' order, byte by byte, as ut_pack create does.
# A field the board reads, written in another form: the board, ut_pack and
# the page refuse each, in the same words.
SPELLINGS = json.loads((Path(__file__).resolve().parent.parent / "data" /
                        "trusted_comment_spellings.json").read_text())
FILES = {"work_list.f": GOOD_ROWS, "run.sh": "#!/bin/sh\necho run\n",
         "data.bin": bytes(range(256)) * 8, "Zeta.txt": "upper case sorts first\n"}


@pytest.fixture(scope="session")
def page_url(request):
    page = Path(request.config.getoption("--web-dir")).resolve() / "ut_pack.html"
    assert page.exists(), f"{page} is not built (./scripts/web)"
    return page.as_uri()


@pytest.fixture(scope="session")
def ut_pack(build_dir):
    path = build_dir / "ut_pack"
    assert path.exists(), f"{path} is not built"

    def run(*args, check=True, cwd=None):
        r = subprocess.run([str(path), *map(str, args)], capture_output=True, text=True, cwd=cwd)
        assert not check or r.returncode == 0, r.stderr
        return r
    return run


@pytest.fixture(scope="session")
def chromium(tmp_path_factory):
    """One headless Chromium for the session: each test loads the page
    afresh in it (browser), which resets everything the page holds."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        why = "needs Debian's chromium and chromium-driver"
        if REQUIRED:
            pytest.fail(why, pytrace=False)
        pytest.skip(why)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={tmp_path_factory.mktemp('profile')}",
                 # No name resolves: nothing could be fetched even with a network.
                 "--host-resolver-rules=MAP * ~NOTFOUND"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The engineer allows the page's downloads once, when the browser asks.
    options.add_experimental_option(
        "prefs", {"profile.default_content_setting_values.automatic_downloads": 1})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.first_size = driver.get_window_size()
    yield driver
    driver.quit()


@pytest.fixture
def browser(chromium, tmp_path, page_url):
    """The page loaded afresh, its downloads going to a folder of the test's
    own, the window at its first size; its console clean at the end."""
    driver = chromium
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    # What the console said before belongs to the tests before.
    driver.get_log("browser")
    size = driver.first_size
    driver.set_window_size(size["width"], size["height"])
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    driver.get(page_url)
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script("return document.body.dataset.ready") == "1")
    driver.downloads = downloads
    yield driver
    errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    assert errors == [], "the browser's console shows errors"


def pick(driver, input_id, paths):
    driver.find_element(By.ID, input_id).send_keys("\n".join(str(p) for p in paths))


def click(driver, button_id):
    driver.find_element(By.ID, button_id).click()


def downloaded(driver, names):
    """Waits for the downloads of `names` to be complete; their bytes."""
    def done(_):
        present = set(os.listdir(driver.downloads))
        return all(n in present for n in names) and not any(
            n.endswith(".crdownload") for n in present)
    WebDriverWait(driver, 60).until(done, f"downloads: {sorted(os.listdir(driver.downloads))}")
    return {n: (driver.downloads / n).read_bytes() for n in names}


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def verdict(driver):
    WebDriverWait(driver, 60).until(lambda d: text_of(d, "verdict") != "")
    return text_of(driver, "verdict")


def source_folder(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name, data in FILES.items():
        (src / name).write_bytes(data if isinstance(data, bytes) else data.encode())
    return src


@pytest.mark.parametrize("scramble", [False, True], ids=["plain", "scrambled"])
def test_the_page_makes_the_command_line_s_package(browser, ut_pack, tmp_path, scramble):
    src = source_folder(tmp_path)
    expected = tmp_path / "expected" / "command.f"
    expected.parent.mkdir()
    ut_pack("create", *(["--scramble"] if scramble else []), src, expected)
    pick(browser, "files", sorted(src.iterdir(), reverse=True))
    if scramble:
        click(browser, "scramble")
    click(browser, "create")
    made = downloaded(browser, ["command.f"])["command.f"]
    assert made == expected.read_bytes()


def test_line_ends_are_converted_only_when_the_engineer_asks(browser, ut_pack, tmp_path):
    # A script saved on Windows: its "#!" line ends in a carriage return,
    # and the board refuses the package. The page packs it as it is picked,
    # or converted when the engineer ticks the choice.
    src = tmp_path / "src"
    src.mkdir()
    (src / "work_list.f").write_text(GOOD_ROWS)
    (src / "run.sh").write_bytes(b"#!/bin/sh\r\necho run\r\n")
    (src / "notes.txt").write_bytes(b"kept\r\nas it is\r\n")
    pick(browser, "files", sorted(src.iterdir()))
    click(browser, "create")
    ok, shown = outcome(browser, "create-output")
    assert not ok
    assert "the script run.sh has CRLF line ends" in shown
    assert "tick \u201cConvert CRLF line ends to LF\u201d and press again" in shown
    browser.execute_script("document.getElementById('create-output').textContent = ''")
    click(browser, "line-ends")
    click(browser, "create")
    made = downloaded(browser, ["command.f"])["command.f"]
    ok, shown = outcome(browser, "create-output")
    assert ok, shown
    assert "Line ends converted to LF, as \u201cConvert CRLF line ends to LF\u201d asks: run.sh" \
        in shown
    # The command line's package of the script with LF line ends; the other
    # file as it was picked.
    lf = tmp_path / "lf"
    lf.mkdir()
    (lf / "work_list.f").write_text(GOOD_ROWS)
    (lf / "run.sh").write_bytes(b"#!/bin/sh\necho run\n")
    (lf / "notes.txt").write_bytes((src / "notes.txt").read_bytes())
    expected = tmp_path / "expected" / "command.f"
    expected.parent.mkdir()
    ut_pack("create", lf, expected)
    assert made == expected.read_bytes()
    assert (src / "run.sh").read_bytes() == b"#!/bin/sh\r\necho run\r\n"


def test_a_damaged_package_is_refused(browser, ut_pack, tmp_path):
    src = source_folder(tmp_path)
    package = tmp_path / "stick" / "command.f"
    package.parent.mkdir()
    ut_pack("create", src, package)
    data = bytearray(package.read_bytes())
    data[900] ^= 0x40  # a byte of a packed file: the checksum no longer matches
    package.write_bytes(bytes(data))
    expected = ut_pack("verify", package, check=False)
    assert expected.returncode == 1
    pick(browser, "package", [package])
    click(browser, "check")
    # The damage heads the verdict, in the words an engineer acts on.
    assert verdict(browser).startswith("Refused: command.f: the package is damaged: its checksum "
                                       "does not match")


def test_a_package_signed_in_the_page_is_good_with_its_key_only(browser, ut_pack, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "password").write_text("a password\n")
    ut_pack("keygen", "--password-file", keys / "password", keys / "release.key",
            keys / "release.pub")
    ut_pack("keygen", "--no-password", keys / "other.key", keys / "other.pub")
    src = source_folder(tmp_path)
    pick(browser, "files", sorted(src.iterdir()))
    pick(browser, "sign-key", [keys / "release.key"])
    browser.find_element(By.ID, "sign-password").send_keys("a password")
    click(browser, "create")
    made = downloaded(browser, ["command.f", "command.f.minisig"])
    # The secret key and its password are gone from the page once used.
    assert browser.find_element(By.ID, "sign-password").get_attribute("value") == ""
    assert browser.execute_script("return document.getElementById('sign-key').files.length") == 0
    stick = tmp_path / "stick"
    stick.mkdir()
    for name, data in made.items():
        (stick / name).write_bytes(data)
    # The command line, as the board checks it, takes it with its key.
    assert ut_pack("verify", "--key", keys / "release.pub", stick / "command.f",
                   check=False).returncode == 0
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "release.pub"])
    click(browser, "check")
    assert verdict(browser).startswith("Good: ")
    # The files and rows as tables, from the command line's own facts.
    WebDriverWait(browser, 30).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#check-tables table.rows"))
    files = [tr.find_elements(By.TAG_NAME, "td")[1].text for tr in
             browser.find_elements(By.CSS_SELECTOR, "#check-tables table.entries tr")[1:]]
    assert files == sorted(FILES)
    rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")[:3]] for tr in
            browser.find_elements(By.CSS_SELECTOR, "#check-tables table.rows tr")[1:]]
    assert rows == [["1", "0001", "run.sh"], ["2", "0002", "remove_temp_folder"]]
    # Another key: refused, as the board refuses it.
    clear(browser, "package", "keys")
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "other.pub"])
    click(browser, "check")
    assert verdict(browser).startswith("Refused: ")


def test_a_comment_the_board_cannot_read_is_refused(browser, ut_pack, tmp_path):
    # minisign signs any trusted comment: a field the board reads, written
    # in another form, would leave the package for every board. The page
    # refuses each spelling of the table, in the board's words.
    if shutil.which("minisign") is None:
        pytest.skip("needs Debian's minisign")
    keys = tmp_path / "keys"
    keys.mkdir()
    ut_pack("keygen", "--no-password", keys / "release.key", keys / "release.pub")
    src = source_folder(tmp_path)
    for case in SPELLINGS:
        stick = tmp_path / case["name"]
        stick.mkdir()
        ut_pack("create", src, stick / "command.f")
        subprocess.run(["minisign", "-S", "-s", keys / "release.key", "-m", stick / "command.f",
                        "-t", case["comment"]], check=True, capture_output=True)
        clear(browser, "package", "keys")
        pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
        pick(browser, "keys", [keys / "release.pub"])
        click(browser, "check")
        said = verdict(browser)
        assert said.startswith("Refused: "), (case["name"], said)
        assert "malformed trusted comment: " in said and case["reason"] in said, \
            (case["name"], said)


def clear(driver, *ids):
    driver.execute_script("for (const id of arguments) document.getElementById(id).value = '';"
                          "document.getElementById('verdict').textContent = '';", *ids)


def test_a_package_signed_for_one_board_and_a_board_file(browser, ut_pack, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    ut_pack("keygen", "--no-password", keys / "release.key", keys / "release.pub")
    pick(browser, "files", sorted(source_folder(tmp_path).iterdir()))
    pick(browser, "sign-key", [keys / "release.key"])
    browser.find_element(By.ID, "sign-boards").send_keys("RX-00042")
    browser.find_element(By.ID, "sign-sequence").send_keys("7")
    click(browser, "create")
    stick = tmp_path / "stick"
    stick.mkdir()
    for name, data in downloaded(browser, ["command.f", "command.f.minisig"]).items():
        (stick / name).write_bytes(data)
    for board_id, expected in (("RX-00042", "Good: "), ("RX-00099", "Refused: ")):
        board = tmp_path / board_id / "board"
        board.parent.mkdir()
        board.write_text(f"id = {board_id}\ntype = recorder-v2\n")
        r = ut_pack("verify", "--key", keys / "release.pub", "--board-file", board,
                    stick / "command.f", check=False)
        assert r.returncode == (0 if expected == "Good: " else 1), r.stderr
        clear(browser, "package", "keys", "board")
        pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
        pick(browser, "keys", [keys / "release.pub"])
        pick(browser, "board", [board])
        click(browser, "check")
        assert verdict(browser).startswith(expected), board_id


def test_a_key_pair_made_in_the_page_signs_for_the_board(browser, ut_pack, tmp_path):
    type_in(browser, keygen_password="the page's password",
            keygen_password_again="the page's password")
    click(browser, "keygen")
    made = downloaded(browser, ["ut_pack.key", "ut_pack.pub"])
    keys = tmp_path / "keys"
    keys.mkdir()
    for name, data in made.items():
        (keys / name).write_bytes(data)
    (keys / "password").write_text("the page's password\n")
    package = tmp_path / "command.f"
    ut_pack("create", "--sign", keys / "ut_pack.key", "--password-file", keys / "password",
            source_folder(tmp_path), package)
    assert ut_pack("verify", "--key", keys / "ut_pack.pub", package).returncode == 0
    (keys / "password").write_text("another password\n")
    assert ut_pack("sign", "--password-file", keys / "password", keys / "ut_pack.key", package,
                   check=False).returncode == 1, "the secret key is encrypted"


RECEIPT = """usb_tools receipt
board: board
version: 8
time: 10.12.2026 16:12:21 682
package: taken in
signature: not checked
row 1: <0001> service_report.sh: exit status 3
    | report: disk full
    | 
    | giving up
row 2: <0001> fix.sh: not found (exit status 127)
row 3: <0002> remove_temp_folder: done
log:
10.12.2026 16:12:10 189 [I] src/usb_tools.cpp            : main        : [00052] USB_SEARCH PART
10.12.2026 16:12:20 001 [E] src/start_task/execute_task.c: exec_script : [00064] script failed\
 (trusted comment: release 7\\x09sequence:8)
"""


def test_a_receipt_is_shown_as_a_table(browser, tmp_path):
    receipt = tmp_path / "usb_tools_receipt.txt"
    receipt.write_text(RECEIPT)
    pick(browser, "receipt", [receipt])
    view = browser.find_element(By.ID, "receipt-view")
    WebDriverWait(browser, 30).until(lambda d: view.find_elements(By.TAG_NAME, "table"))
    rows = [[c.text for c in tr.find_elements(By.TAG_NAME, "td")]
            for tr in view.find_elements(By.CSS_SELECTOR, "table.receipt-rows tr")[1:]]
    assert rows == [["1", "0001", "service_report.sh", "exit status 3",
                     "report: disk full\n\ngiving up"],
                    ["2", "0001", "fix.sh", "not found (exit status 127)", ""],
                    ["3", "0002", "remove_temp_folder", "done", ""]]
    assert "taken in" in view.find_element(By.CSS_SELECTOR, "table.receipt-head").text
    errors = view.find_elements(By.CSS_SELECTOR, "table.log tr.level-E")
    assert len(errors) == 1 and "script failed" in errors[0].text
    # A tab the board escaped reads as it does elsewhere on the page.
    assert "release 7 \u21e5 sequence:8" in errors[0].text, errors[0].text
    assert "\\x09" not in view.text
    assert len(view.find_elements(By.CSS_SELECTOR, "table.log tr.level-I")) == 1


# ---------------------------------------------------------------------------
# What an engineer meets on a first day: the names on the stick, nothing made
# that was not asked for, the command line's own refusals, the page's words.

def type_in(driver, **fields):
    """Types into the text fields named by their ids (with _ for -)."""
    for name, text in fields.items():
        element = driver.find_element(By.ID, name.replace("_", "-"))
        element.clear()
        element.send_keys(text)


def outcome(driver, box_id):
    """The box of Make or of the key pair once it shows: (ok, its text)."""
    WebDriverWait(driver, 120).until(lambda d: text_of(d, box_id) != "")
    box = driver.find_element(By.ID, box_id)
    return "ok" in box.get_attribute("class").split(), box.text


def picked_names(driver, input_id):
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, f"#{input_id}-picked li")]


def verdict_kind(driver):
    classes = driver.find_element(By.ID, "verdict").get_attribute("class").split()
    return [c for c in classes if c in ("good", "unchecked", "refused")]


def details(driver):
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#verdict-details li")]


# What the page's words must never hold: the paths of its instance's memory,
# the command line's options.
INSTANCE_PATHS = ["/key/", "/keys/", "/package", "/stick", "/out/", "/board/", "/ledger/",
                  "/check-receipt/"]


def options_of_the_page(driver):
    table = driver.execute_script("return Object.values(CONTROLS).map((c) => c.option)")
    return [o for o in table if o] + ["--json", "--as-on-stick", "--show-as", "keygen"]


def assert_in_the_page_s_words(driver):
    text = driver.find_element(By.TAG_NAME, "body").text
    for word in INSTANCE_PATHS + options_of_the_page(driver):
        assert word not in text, f"the page shows {word!r}"
    assert "\\x09" not in text, "a tab shown as \\x09"


@pytest.fixture
def keys(ut_pack, tmp_path):
    """release.key (encrypted, "a password") and release.pub; other.key and
    other.pub without a password."""
    d = tmp_path / "keys"
    d.mkdir()
    (d / "password").write_text("a password\n")
    ut_pack("keygen", "--password-file", d / "password", d / "release.key", d / "release.pub")
    ut_pack("keygen", "--no-password", d / "other.key", d / "other.pub")
    return d


def stick_with(tmp_path, ut_pack, keys, names, signed=True):
    """A stick holding a package signed by release.key under names[0] and its
    signature under names[1], as a browser may have named the downloads."""
    stick = tmp_path / "stick"
    stick.mkdir()
    made = tmp_path / "made" / "command.f"
    made.parent.mkdir()
    ut_pack("create", *(["--sign", keys / "other.key"] if signed else []),
            source_folder(tmp_path), made)
    (stick / names[0]).write_bytes(made.read_bytes())
    if signed:
        (stick / names[1]).write_bytes((made.parent / "command.f.minisig").read_bytes())
    return stick


RENAMED = "command (1).f.minisig is there: the board reads command.f.minisig alone beside " \
    "command.f; rename it command.f.minisig"

# (id, the files on the stick, those picked, with the public key, the
# verdict's first words, the words it or a warning must hold)
ON_THE_STICK = [
    ("signature_renamed_by_the_browser", ["command.f", "command (1).f.minisig"], None, True,
     "Refused: command.f: the board refuses the package: no signature file", RENAMED),
    ("signature_renamed_and_no_key", ["command.f", "command (1).f.minisig"], None, False,
     "Good on a board without keys: ", RENAMED),
    ("package_renamed_by_the_browser", ["command (1).f", "command (1).f.minisig"], None, True,
     "Refused: command (1).f: the board reads command.f alone",
     "rename it command.f, and command (1).f.minisig command.f.minisig"),
    # Chromium's own names: the advice leads to command.f and
    # command.f.minisig in one step.
    ("chromium_s_names", ["command (1).f", "command.f (1).minisig"], None, True,
     "Refused: command (1).f: ",
     "rename command (1).f command.f, and it command.f.minisig"),
    ("two_packages", ["command.f", "command (1).f", "command (1).f.minisig"], None, True,
     "Refused: 2 packages picked in \u201cPackage\u201d: ", "the board reads command.f alone"),
]


@pytest.mark.parametrize("name,files,picked,with_key,first,words", ON_THE_STICK,
                         ids=[c[0] for c in ON_THE_STICK])
def test_the_files_are_judged_by_their_names_on_the_stick(browser, ut_pack, tmp_path, keys,
                                                          name, files, picked, with_key,
                                                          first, words):
    stick = stick_with(tmp_path, ut_pack, keys, files[-2:])
    if len(files) == 3:
        (stick / files[0]).write_bytes((stick / files[1]).read_bytes())
    pick(browser, "package", [stick / f for f in files])
    if with_key:
        pick(browser, "keys", [keys / "other.pub"])
    click(browser, "check")
    shown = verdict(browser)
    assert shown.startswith(first), shown
    assert words in shown + "\n".join(details(browser))
    # Every renaming it advises ends at the names the board reads.
    for advised in re.findall(r"rename (?:it|the one that signs it) (\S+?)[,;)]?(?:\s|$)",
                              shown + "\n" + "\n".join(details(browser))):
        assert advised in ("command.f", "command.f.minisig"), (advised, shown)
    assert verdict_kind(browser) == (["unchecked"] if first.startswith("Good") else ["refused"])
    assert sorted(picked_names(browser, "package")) == sorted(files)
    if len(files) == 3:
        assert "command.f" in shown and "command (1).f" in shown
        return
    # The command line judges the files on the stick the same.
    r = ut_pack("verify", "--as-on-stick", "--json", *(["--key", keys / "other.pub"]
                                                       if with_key else []),
                files[0], check=False, cwd=stick)
    assert shown.endswith(json.loads(r.stdout)["reason"]) or \
        json.loads(r.stdout)["reason"] in shown
    assert_in_the_page_s_words(browser)


# (the field, its text): each goes into the signature alone.
SIGNATURE_FIELDS = [("sign-boards", "Board ids", "rec-0042"), ("sign-types", "Board types", "v2"),
                    ("sign-sequence", "Sequence", "7"),
                    ("sign-comment", "Trusted comment", "release 7")]


@pytest.mark.parametrize("field,control,text", SIGNATURE_FIELDS,
                         ids=[f[0] for f in SIGNATURE_FIELDS])
def test_fields_of_the_signature_without_a_key_make_nothing(browser, tmp_path, field, control,
                                                            text):
    pick(browser, "files", sorted(source_folder(tmp_path).iterdir()))
    type_in(browser, **{field.replace("-", "_"): text})
    click(browser, "create")
    ok, shown = outcome(browser, "create-output")
    assert not ok
    assert (f"\u201c{control}\u201d goes with the signature: give \u201cSecret key\u201d, or "
            f"leave \u201c{control}\u201d out") in shown
    assert_in_the_page_s_words(browser)
    # Left out, the next press makes the package: the first one, as nothing
    # was downloaded before it (else the browser would name it command (1).f).
    browser.find_element(By.ID, field).clear()
    click(browser, "create")
    downloaded(browser, ["command.f"])
    assert sorted(os.listdir(browser.downloads)) == ["command.f"]


def test_a_failed_signing_clears_nothing_and_the_next_press_signs(browser, ut_pack, tmp_path,
                                                                  keys):
    src = source_folder(tmp_path)
    pick(browser, "files", sorted(src.iterdir()))
    pick(browser, "sign-key", [keys / "release.key"])
    type_in(browser, sign_password="not the password", sign_boards="rec-0042",
            sign_sequence="7")
    click(browser, "create")
    ok, shown = outcome(browser, "create-output")
    assert not ok
    assert "wrong password for the secret key release.key (in \u201cSecret key\u201d)" in shown
    assert_in_the_page_s_words(browser)
    # Nothing was cleared: only the password is typed again.
    assert picked_names(browser, "sign-key") == ["release.key"]
    assert browser.execute_script("return document.getElementById('sign-key').files.length") == 1
    for field, text in (("sign-boards", "rec-0042"), ("sign-sequence", "7"),
                        ("sign-password", "not the password")):
        assert browser.find_element(By.ID, field).get_attribute("value") == text
    type_in(browser, sign_password="a password")
    browser.execute_script("document.getElementById('create-output').textContent = ''")
    click(browser, "create")
    made = downloaded(browser, ["command.f", "command.f.minisig"])
    ok, shown = outcome(browser, "create-output")
    assert ok, shown
    # What it signed: the boards and the sequence, the comment readable.
    assert "For boards: rec-0042; board types: any; sequence: 7" in shown
    assert "\u21e5 file:command.f \u21e5 hashed \u21e5 boards:rec-0042 \u21e5 sequence:7" in shown
    # The command line's package, byte for byte; its signature for that board.
    expected = tmp_path / "expected" / "command.f"
    expected.parent.mkdir()
    ut_pack("create", src, expected)
    assert made["command.f"] == expected.read_bytes()
    stick = tmp_path / "stick"
    stick.mkdir()
    for n, data in made.items():
        (stick / n).write_bytes(data)
    (tmp_path / "board").write_text("id = rec-0042\n")
    r = ut_pack("verify", "--key", keys / "release.pub", "--board-file", tmp_path / "board",
                stick / "command.f")
    assert "sequence 7" in r.stdout


def test_board_ids_go_to_ut_pack_as_typed(browser, ut_pack, tmp_path, keys):
    src = source_folder(tmp_path)
    r = ut_pack("create", "--sign", keys / "other.key", "--board", "rec 0042", src,
                tmp_path / "command.f", check=False)
    assert r.returncode == 2
    refusal = r.stderr.strip().split("error: ", 1)[1]
    pick(browser, "files", sorted(src.iterdir()))
    pick(browser, "sign-key", [keys / "other.key"])
    type_in(browser, sign_boards="rec 0042")
    click(browser, "create")
    ok, shown = outcome(browser, "create-output")
    assert not ok
    assert refusal in shown


def test_a_key_pair_without_a_password_only_when_ticked(browser, ut_pack, tmp_path):
    type_in(browser, keygen_password="first", keygen_password_again="first")
    click(browser, "keygen")
    downloaded(browser, ["ut_pack.key", "ut_pack.pub"])
    assert outcome(browser, "keygen-output")[0]
    # The browser asks before a page's second downloads: the files of the
    # second pair are caught as the page hands them over.
    browser.execute_script(
        "window.caught = {}; download = (name, bytes) => {"
        "  caught[name] = Array.from(bytes); };")
    # The fields are empty again: the second pair asks for its password.
    for press in range(2):
        browser.execute_script("document.getElementById('keygen-output').textContent = ''")
        if press == 1:
            click(browser, "keygen-no-password")
        click(browser, "keygen")
        ok, shown = outcome(browser, "keygen-output")
        if press == 0:
            assert not ok
            assert "use \u201cWithout a password\u201d for a key without one" in shown
            assert browser.execute_script("return Object.keys(caught)") == []
    assert ok, shown
    made = browser.execute_script("return caught")
    assert sorted(made) == ["ut_pack.key", "ut_pack.pub"]
    assert not browser.find_element(By.ID, "keygen-no-password").is_selected()
    # Not encrypted: it signs without a password.
    (tmp_path / "second.key").write_bytes(bytes(made["ut_pack.key"]))
    package = tmp_path / "command.f"
    ut_pack("create", source_folder(tmp_path), package)
    ut_pack("sign", tmp_path / "second.key", package)


def a_signed_stick(ut_pack, tmp_path, keys, *options):
    stick = tmp_path / "stick"
    stick.mkdir()
    ut_pack("create", "--sign", keys / "other.key", *options, source_folder(tmp_path),
            stick / "command.f")
    return stick


def the_package_without_a_work_list(ut_pack, tmp_path, keys, browser):
    src = source_folder(tmp_path)
    (src / "work_list.f").unlink()
    pick(browser, "files", sorted(src.iterdir()))
    click(browser, "create")
    return "create-output", "no work_list.f in the files picked in \u201cFiles\u201d"


def a_script_with_crlf(ut_pack, tmp_path, keys, browser):
    src = source_folder(tmp_path)
    # Without "#!": a warning, which the page's tick overrides.
    (src / "run.sh").write_bytes(b"echo run\r\n")
    pick(browser, "files", sorted(src.iterdir()))
    click(browser, "create")
    return "create-output", "(\u201cWrite it in spite of warnings\u201d writes it all the same)"


def a_secret_key_among_the_public_keys(ut_pack, tmp_path, keys, browser):
    stick = a_signed_stick(ut_pack, tmp_path, keys)
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "other.key"])
    click(browser, "check")
    return "verdict", "other.key (in \u201cPublic keys\u201d) is a secret key, not a public key: " \
        "the two keys are swapped; give the public key of the pair (ut_pack.pub of \u201c1. Make " \
        "a key pair\u201d)"


def a_board_file_without_its_ledger(ut_pack, tmp_path, keys, browser):
    stick = a_signed_stick(ut_pack, tmp_path, keys, "--sequence", "3")
    (tmp_path / "board.txt").write_text("id = rec-0042\n")
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "other.pub"])
    pick(browser, "board", [tmp_path / "board.txt"])
    click(browser, "check")
    return "verdict-details", "Sequence not checked against a ledger: give \u201cLedger\u201d"


def a_signature_not_checked(ut_pack, tmp_path, keys, browser):
    stick = a_signed_stick(ut_pack, tmp_path, keys)
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    click(browser, "check")
    return "verdict-details", "not checked: give \u201cPublic keys\u201d"


def an_empty_password(ut_pack, tmp_path, keys, browser):
    pick(browser, "files", sorted(source_folder(tmp_path).iterdir()))
    pick(browser, "sign-key", [keys / "release.key"])
    click(browser, "create")
    return "create-output", "release.key (in \u201cSecret key\u201d) is encrypted, and " \
        "\u201cIts password\u201d is empty"


AWKWARD = [the_package_without_a_work_list, a_script_with_crlf,
           a_secret_key_among_the_public_keys, a_board_file_without_its_ledger,
           a_signature_not_checked, an_empty_password]


@pytest.mark.parametrize("make", AWKWARD, ids=[m.__name__ for m in AWKWARD])
def test_messages_name_the_files_picked_and_the_page_s_controls(browser, ut_pack, tmp_path,
                                                                 keys, make):
    where, words = make(ut_pack, tmp_path, keys, browser)
    WebDriverWait(browser, 120).until(lambda d: words in text_of(d, where))
    assert_in_the_page_s_words(browser)


# (id, how the stick is made, with the public key, the headline's first words,
# its colour)
HEADLINES = [
    ("signed_and_checked", {"sign": True}, True, "Good: ", "good"),
    ("signed_not_checked", {"sign": True}, False,
     "Good, but the signature was not checked: ", "unchecked"),
    ("not_signed", {"sign": False}, False, "Good on a board without keys: ", "unchecked"),
    ("damaged_and_signed", {"sign": True, "damage": True}, True,
     "Refused: command.f: the package is damaged: its checksum does not match (stored 0x",
     "refused"),
]


@pytest.mark.parametrize("name,make,with_key,first,colour", HEADLINES,
                         ids=[h[0] for h in HEADLINES])
def test_the_headline_states_the_verdict_and_its_cause(browser, ut_pack, tmp_path, keys, name,
                                                       make, with_key, first, colour):
    stick = tmp_path / "stick"
    stick.mkdir()
    ut_pack("create", *(["--sign", keys / "other.key"] if make["sign"] else []),
            source_folder(tmp_path), stick / "command.f")
    if make.get("damage"):
        data = bytearray((stick / "command.f").read_bytes())
        data[900] ^= 0x40
        (stick / "command.f").write_bytes(bytes(data))
    pick(browser, "package", sorted(stick.iterdir()))
    if with_key:
        pick(browser, "keys", [keys / "other.pub"])
    click(browser, "check")
    shown = verdict(browser)
    assert shown.startswith(first), shown
    assert verdict_kind(browser) == [colour]
    colours = browser.execute_script(
        "return getComputedStyle(document.getElementById('verdict')).color")
    assert colours == {"good": "rgb(7, 95, 7)", "unchecked": "rgb(107, 67, 0)",
                       "refused": "rgb(170, 0, 0)"}[colour]
    if make["sign"]:
        # The trusted comment shown readably, its tabs as tab signs.
        assert any("rusted comment: timestamp:" in d and "\u21e5 file:command.f \u21e5 " in d
                   for d in details(browser))
    assert_in_the_page_s_words(browser)


def test_warnings_stand_under_the_headline(browser, ut_pack, tmp_path):
    src = source_folder(tmp_path)
    (src / "run.sh").write_bytes(b"echo run\r\n")
    stick = tmp_path / "stick"
    stick.mkdir()
    ut_pack("create", "--force", src, stick / "command.f")
    r = ut_pack("verify", "command.f", cwd=stick)
    warnings = [line.split("warning: ", 1)[1] for line in r.stderr.splitlines()
                if ": warning: " in line]
    assert warnings
    pick(browser, "package", [stick / "command.f"])
    click(browser, "check")
    assert verdict(browser).startswith("Good on a board without keys: ")
    shown = [li.text for li in
             browser.find_elements(By.CSS_SELECTOR, "#verdict-details li.warning")]
    assert shown == ["Warning: " + w for w in warnings]


def test_a_package_the_board_cannot_start_is_refused_in_the_board_s_words(
        browser, ut_pack, build_dir, tmp_path, keys):
    # Packed by another tool: its script's name has a blank. The board
    # would spend the visit on it; the page refuses it, and never says
    # beneath "Refused" that the board takes it in.
    src = tmp_path / "src"
    src.mkdir()
    (src / "work_list.f").write_text("<0001>{my update.sh}\n")
    (src / "my update.sh").write_text("#!/bin/sh\necho run\n")
    stick = tmp_path / "stick"
    stick.mkdir()
    subprocess.run([build_dir / "tests" / "make_package", f"{src}/", stick / "command.f"],
                   check=True, cwd=tmp_path)
    ut_pack("sign", "--board", "rec-0042", keys / "other.key", stick / "command.f")
    (tmp_path / "board").write_text("id = rec-0042\n")
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "other.pub"])
    pick(browser, "board", [tmp_path / "board"])
    click(browser, "check")
    said = verdict(browser)
    assert said.startswith("Refused: command.f: the board refuses the package: row 1: <0001> "
                           "my update.sh: script name is not a plain file name"), said
    assert "rename the script my_update.sh" in said
    assert verdict_kind(browser) == ["refused"]
    shown = "\n".join(details(browser))
    assert "takes it in" not in shown, shown
    assert "Its signature's fields suit the board rec-0042: boards rec-0042" in shown, shown


def test_a_ledger_and_a_trusted_comment(browser, ut_pack, tmp_path, keys):
    pick(browser, "files", sorted(source_folder(tmp_path).iterdir()))
    pick(browser, "sign-key", [keys / "other.key"])
    type_in(browser, sign_comment="release 7 for the recorders", sign_sequence="7")
    click(browser, "create")
    stick = tmp_path / "stick"
    stick.mkdir()
    for n, data in downloaded(browser, ["command.f", "command.f.minisig"]).items():
        (stick / n).write_bytes(data)
    assert "Trusted comment: release 7 for the recorders \u21e5 sequence:7" in \
        outcome(browser, "create-output")[1]
    (tmp_path / "board").write_text("id = rec-0042\n")
    key_id = (keys / "other.pub").read_text().split("\n", 1)[0].rsplit(" ", 1)[1]
    for taken, expected in ((6, "Good: "), (7, "Refused: ")):
        ledger = tmp_path / f"ledger-{taken}"
        ledger.write_text(f"{key_id} {taken}\n")
        r = ut_pack("verify", "--json", "--key", keys / "other.pub", "--board-file",
                    tmp_path / "board", "--ledger", ledger, stick / "command.f", check=False)
        clear(browser, "package", "keys", "board", "ledger")
        pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
        pick(browser, "keys", [keys / "other.pub"])
        pick(browser, "board", [tmp_path / "board"])
        pick(browser, "ledger", [ledger])
        click(browser, "check")
        assert verdict(browser).startswith(expected)
        assert json.loads(r.stdout)["verdict"] == ("good" if taken == 6 else "refused")
        assert picked_names(browser, "ledger") == [ledger.name]


def test_the_sections_follow_a_first_day_and_placeholders_are_no_values(browser):
    sections = [s.get_attribute("id") for s in browser.find_elements(By.TAG_NAME, "section")]
    assert sections == ["keygen-section", "create-section", "check-section", "receipt-section"]
    for field in browser.find_elements(By.CSS_SELECTOR, "input[placeholder]"):
        assert field.get_attribute("placeholder").startswith("e.g. ")
        style = browser.execute_script(
            "const s = getComputedStyle(arguments[0], '::placeholder');"
            "return [s.fontStyle, s.color];", field)
        assert style == ["italic", "rgb(154, 154, 154)"]


# Every element's box within the viewport, nothing wider than the page.
LAYOUT_FAULTS = """
const width = document.documentElement.clientWidth;
const faults = [];
if (document.documentElement.scrollWidth > width) {
  faults.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + width);
}
for (const e of document.body.querySelectorAll('*')) {
  const box = e.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) continue;
  const name = e.tagName + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '');
  if (box.left < -0.5 || box.right > width + 0.5) {
    faults.push(name + ' spans ' + box.left + '..' + box.right);
  }
  const style = getComputedStyle(e);
  if (e.scrollWidth > e.clientWidth + 1 && style.overflowX !== 'visible' &&
      !['INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName)) {
    faults.push(name + ' cuts its text: ' + e.scrollWidth + ' > ' + e.clientWidth);
  }
}
return faults;
"""


@pytest.mark.parametrize("width", [360, 1920])
def test_the_layout_fits_narrow_and_wide(browser, ut_pack, tmp_path, keys, width):
    src = source_folder(tmp_path)
    (src / "run.sh").write_bytes(b"echo run with a long line to wrap\r\n")
    stick = tmp_path / "stick"
    stick.mkdir()
    ut_pack("create", "--force", "--sign", keys / "other.key", "--board",
            "RX-00042,RX-00043,RX-00044", "--sequence", "9", src, stick / "command.f")
    receipt = tmp_path / "usb_tools_receipt.txt"
    # A receipt of a board with a board file and a ledger: its long head lines.
    receipt.write_text(RECEIPT.replace("giving up", "giving up after a very long line of output "
                                       "that the board wrote without a break" * 3).replace(
        "board: board\n",
        "board: RX-00042\nboard file: id = RX-00042; type = recorder-v2; require = sequence\n"
        "host: board\n").replace(
        "signature: not checked\n",
        "package size: 2658\npackage checksum: 0x3a7c\nsignature: key id 4171D780A765DB06, "
        "timestamp 2026-12-10 16:02:11 UTC, file command.f, boards RX-00042: this board is "
        "RX-00042; sequence 7: above 5 taken in before; sequence 7 taken in; it will not run "
        "again on this board\nsignature key id: 4171D780A765DB06\nsignature timestamp: "
        "2026-12-10 16:02:11 UTC\nsignature sequence: 7\nledger: 4171D780A765DB06 7\n") +
        # The board's own log lines: long, and a path without a break.
        "10.12.2026 16:12:20 002 [I] ../common/test_utility/work_with_files.cpp: "
        "extract_file : [00412] EXTRACT_FILE: packed_name = /home/velmarok/ut_temp/command.f; "
        "file_name = /home/velmarok/ut_temp/a_script_with_a_rather_long_name_indeed.sh\n")
    browser.set_window_size(width, 900)
    inner = browser.execute_script("return window.innerWidth")
    browser.set_window_size(2 * width - inner, 900)
    assert browser.execute_script("return window.innerWidth") == width
    pick(browser, "files", sorted(src.iterdir()))
    click(browser, "create")
    outcome(browser, "create-output")
    pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
    pick(browser, "keys", [keys / "other.pub"])
    click(browser, "check")
    verdict(browser)
    browser.execute_script("document.getElementById('check-words').open = true")
    pick(browser, "receipt", [receipt])
    WebDriverWait(browser, 30).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#receipt-view table"))
    assert "ledger" in text_of(browser, "receipt-view")
    height = browser.execute_script("return document.documentElement.scrollHeight")
    browser.set_window_size(2 * width - inner, height + 200)
    shots = Path(os.environ.get("UT_PAGE_SHOTS", tmp_path))
    shots.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(shots / f"page-{width}.png"))
    assert browser.execute_script(LAYOUT_FAULTS) == []


def receipt_of_a_board(key_id, taken):
    """A receipt of the board rec-0042, whose ledger holds `taken` for the
    key id."""
    return ("usb_tools receipt\nboard: rec-0042\nboard file: id = rec-0042\nhost: board\n"
            "version: 8\ntime: 10.12.2026 16:12:21 682\npackage: taken in\npackage size: 100\n"
            f"package checksum: 0x1234\nsignature: key id {key_id}\nsignature key id: {key_id}\n"
            f"signature timestamp: none\nsignature sequence: {taken}\nledger: {key_id} {taken}\n"
            "row 1: <0002> remove_temp_folder: done\nlog:\n")


def test_the_board_s_receipt_gives_the_board_file_and_the_ledger(browser, ut_pack, tmp_path,
                                                                 keys):
    stick = a_signed_stick(ut_pack, tmp_path, keys, "--board", "rec-0042", "--sequence", "7")
    key_id = (keys / "other.pub").read_text().split("\n", 1)[0].rsplit(" ", 1)[1]
    for taken, expected in ((6, "Good: "), (7, "Refused: ")):
        receipt = tmp_path / f"{taken}" / "usb_tools_receipt.txt"
        receipt.parent.mkdir()
        receipt.write_text(receipt_of_a_board(key_id, taken))
        r = ut_pack("verify", "--json", "--key", keys / "other.pub", "--receipt", receipt,
                    "command.f", check=False, cwd=stick)
        clear(browser, "package", "keys", "check-receipt")
        pick(browser, "package", [stick / "command.f", stick / "command.f.minisig"])
        pick(browser, "keys", [keys / "other.pub"])
        pick(browser, "check-receipt", [receipt])
        click(browser, "check")
        shown = verdict(browser)
        assert shown.startswith(expected)
        assert shown.endswith(json.loads(r.stdout)["reason"])
        assert any("board rec-0042 takes it in" in d for d in details(browser)) == (taken == 6)
    # The receipt stands for the board file and the ledger: not both.
    (tmp_path / "board").write_text("id = rec-0042\n")
    pick(browser, "board", [tmp_path / "board"])
    click(browser, "check")
    assert "\u201cBoard's receipt\u201d" in verdict(browser)
    assert "\u201cBoard file\u201d" in verdict(browser)
    assert_in_the_page_s_words(browser)
