"""The usb-tools Debian package installed, upgraded, removed and purged with
dpkg in a private root folder (debroot.py): the keys folder and an installed
key through their whole life, and the systemd unit's enabling, start and
stop, with systemd running, installed only, or absent."""

import base64
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from debroot import DebRoot

SOURCE = Path(__file__).resolve().parent.parent.parent
KEY_A = ("untrusted comment: minisign public key 0102030405060708\n"
         "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")
KEY_B = ("untrusted comment: minisign public key 1112131415161718\n"
         "RWQREhMUFRYXGAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")

KEYS = "/etc/usb_tools/keys"
KEY = KEYS + "/release.pub"
WANTS = "/etc/systemd/system/multi-user.target.wants/usb_tools.service"
STATE = "/var/lib/systemd/deb-systemd-helper-enabled/usb_tools.service.dsh-also"
KEY_C = ("untrusted comment: minisign public key 2122232425262728\n"
         "RWQhIiMkJSYnKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")


def usable():
    if os.geteuid() != 0:
        return "needs root for a mount namespace and dpkg --root"
    if shutil.which("unshare") is None or shutil.which("dpkg") is None:
        return "needs unshare (util-linux) and dpkg"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace"
    return None


@pytest.fixture(scope="session")
def debs(build_dir, tmp_path_factory):
    """Makes the usb-tools package: debs(version) of the build as it is (no
    key), debs(version, key_text) of the same programs configured with
    -DUT_INSTALL_KEY=release.pub holding that text. cpack builds nothing: a
    scratch configure gets the build's programs and compressed pages."""
    why = usable()
    if why:
        pytest.skip(why)
    out = tmp_path_factory.mktemp("debs")
    made = {}

    def cpack(config_dir, version, into):
        run = subprocess.run(["cpack", "-G", "DEB", "--config", config_dir / "CPackConfig.cmake",
                              "-B", into, "-R", version], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        deb = into / f"usb-tools_{version}_{arch}.deb"
        assert deb.exists(), run.stdout
        return deb

    def make(version, key=None):
        if (version, key) in made:
            return made[(version, key)]
        into = out / f"{version}-{len(made)}"
        into.mkdir()
        if key is None:
            deb = cpack(build_dir, version, into)
        else:
            scratch = into / "build"
            (into / "release.pub").write_text(key)
            run = subprocess.run(["cmake", "-S", SOURCE, "-B", scratch, "-G", "Ninja",
                                  "-DCMAKE_BUILD_TYPE=Release", "-DUT_BUILD_TESTS=OFF",
                                  "-DUT_BUILD_BENCH=OFF", f"-DUT_INSTALL_KEY={into}/release.pub"],
                                 capture_output=True, text=True)
            assert run.returncode == 0, run.stdout + run.stderr
            shutil.copy2(build_dir / "usb_tools", scratch)
            shutil.copy2(build_dir / "ut_pack", scratch)
            shutil.copytree(build_dir / "gzipped", scratch / "gzipped")
            deb = cpack(scratch, version, into)
        made[(version, key)] = deb
        return deb

    return make


def conffiles(b):
    info = b.path("/var/lib/dpkg/info/usb-tools.conffiles")
    return info.read_text().splitlines() if info.exists() else []


def test_a_retired_key_stays_retired_and_the_keys_folder_stays(debs, tmp_path):
    b = DebRoot(tmp_path)
    keyed = debs("8", KEY_A)
    b.dpkg("-i", keyed)
    assert b.listing(KEYS) == ["release.pub"]
    assert b.path(KEY).read_text() == KEY_A
    assert conffiles(b) == [KEY]
    lintian = subprocess.run([SOURCE / "tests" / "check_lintian.sh", keyed], capture_output=True,
                             text=True)
    assert lintian.returncode == 0, lintian.stderr

    # The board takes another key and retires the package's, as
    # examples/key_rotation does.
    b.path(KEYS + "/other.pub").write_text(KEY_B)
    b.path(KEY).unlink()
    b.dpkg("-i", keyed)
    assert b.listing(KEYS) == ["other.pub"], "a reinstallation brought the retired key back"
    b.dpkg("-i", debs("8.1", KEY_A))
    assert b.listing(KEYS) == ["other.pub"], "an upgrade brought the retired key back"
    b.dpkg("-i", debs("9"))
    assert b.status("usb-tools") == "ii"
    assert b.listing(KEYS) == ["other.pub"]
    b.dpkg("-r", "usb-tools")
    assert b.listing(KEYS) == ["other.pub"]
    b.dpkg("--purge", "usb-tools")
    assert b.status("usb-tools") == ""
    # Another's key is not the package's to remove.
    assert b.listing(KEYS) == ["other.pub"]


RETIRED = "/var/lib/usb_tools/retired-keys"
# KEY_A's file as a later build ships it: the same key, another comment.
KEY_A_AGAIN = KEY_A.replace("minisign public key 0102030405060708", "release key, rebuilt")


def key_id_of(text):
    blob = base64.b64decode(text.splitlines()[1])
    return "%016X" % int.from_bytes(blob[2:10], "little")


def trusted(build_dir, b):
    """The key ids a board with this root's keys folder and list of retired
    keys trusts: those of its key files that ut_pack verify, given both, does
    not name as retired."""
    keys = b.path(KEYS)
    files = sorted(p for p in keys.iterdir() if p.name.endswith(".pub"))
    args = [a for f in files for a in ("--key", f)]
    if b.path(RETIRED).exists():
        args += ["--retired", b.path(RETIRED)]
    run = subprocess.run([build_dir / "ut_pack", "verify", *args, "/nonexistent/command.f"],
                         capture_output=True, text=True)
    retired = {line.split("key id ")[1].split()[0] for line in run.stderr.splitlines()
               if " is retired in " in line}
    return sorted({key_id_of(f.read_text()) for f in files} - retired)


def test_a_key_retired_by_its_id_stays_retired_through_every_package_operation(
        debs, tmp_path, build_dir):
    b = DebRoot(tmp_path)
    b.dpkg("-i", debs("8", KEY_A))
    assert trusted(build_dir, b) == ["0807060504030201"]
    # The board retires the package's key as examples/key_rotation does: its
    # id in the list beside the ledger, another key in, the file removed.
    b.path(RETIRED).parent.mkdir(parents=True, exist_ok=True)
    b.path(RETIRED).write_text("0807060504030201 retired by rotate_keys 2026-12-13\n")
    b.path(KEYS + "/other.pub").write_text(KEY_B)
    b.path(KEY).unlink()
    assert trusted(build_dir, b) == ["1817161514131211"]

    # Purge and install again: dpkg brings the file back, the board does not
    # trust it.
    b.dpkg("--purge", "usb-tools")
    assert b.path(RETIRED).exists(), "the purge took the list of retired keys"
    b.dpkg("-i", debs("8", KEY_A))
    assert b.listing(KEYS) == ["other.pub", "release.pub"]
    assert trusted(build_dir, b) == ["1817161514131211"]

    # An upgrade whose file of that key differs, answered with the new
    # configuration files: the file is back, the key still retired.
    b.path(KEY).unlink()
    b.dpkg("--force-confnew", "-i", debs("8.1", KEY_A_AGAIN))
    assert b.path(KEY).read_text() == KEY_A_AGAIN
    assert trusted(build_dir, b) == ["1817161514131211"]

    # Retired by its id alone, the file left as the package made it: an
    # upgrade that ships a new key asks nothing and brings it in.
    run = b.dpkg("-i", debs("8.2", KEY_C), check=False)
    assert run.returncode == 0, run.stdout
    assert "Configuration file" not in run.stdout, run.stdout
    assert b.status("usb-tools") == "ii"
    assert b.listing(KEYS) == ["other.pub", "release.pub"]
    assert trusted(build_dir, b) == ["1817161514131211", "2827262524232221"]
    assert b.path(RETIRED).read_text().startswith("0807060504030201 ")


@pytest.mark.parametrize("way_out", ["upgrade to a build without a key", "removal"])
def test_an_emptied_keys_folder_is_never_removed(debs, tmp_path, way_out):
    b = DebRoot(tmp_path)
    b.dpkg("-i", debs("8", KEY_A))
    # Every key retired: the board refuses every package.
    b.path(KEY).unlink()
    if way_out == "removal":
        b.dpkg("-r", "usb-tools")
    else:
        b.dpkg("-i", debs("9"))
        assert b.status("usb-tools") == "ii"
    # Still there, and still empty: a missing folder would turn checking off.
    assert b.listing(KEYS) == []
    b.dpkg("-r", "usb-tools")
    assert b.listing(KEYS) == []


def test_a_key_changed_on_the_board_is_asked_about(debs, tmp_path):
    b = DebRoot(tmp_path)
    b.dpkg("-i", debs("8", KEY_A))
    b.path(KEY).write_text(KEY_B)
    # The new version brings another key of that name: dpkg asks, and with
    # nobody to answer it changes nothing.
    run = b.dpkg("-i", debs("8.1", KEY_C), check=False)
    assert run.returncode != 0
    assert f"Configuration file '{KEY}'" in run.stdout, run.stdout
    assert b.path(KEY).read_text() == KEY_B
    # Told to keep the board's, it keeps it and puts the package's beside.
    b.dpkg("--configure", "--force-confold", "usb-tools")
    assert b.path(KEY).read_text() == KEY_B
    assert b.path(KEY + ".dpkg-dist").read_text() == KEY_C
    assert b.status("usb-tools") == "ii"


def test_under_systemd_the_unit_is_enabled_at_once_started_at_upgrades_and_stopped(debs, tmp_path):
    b = DebRoot(tmp_path, "systemd")
    b.dpkg("-i", debs("8"))
    calls = b.calls()
    # Enabled, not started: the integrator starts it once the board's keys
    # and board file are in place, so that no stick is acted on before.
    assert [c for c in calls if "invoke" in c] == [], calls
    assert "systemctl --system daemon-reload" in calls, calls
    assert os.readlink(b.path(WANTS)).endswith("/systemd/system/usb_tools.service")
    assert b.path(os.readlink(b.path(WANTS))).is_file()

    # An upgrade neither stops nor restarts the daemon: it may be the one
    # running the upgrade from a stick's work list.
    b.dpkg("-i", debs("9"))
    calls = b.calls()
    assert [c for c in calls if "invoke" in c] == ["deb-systemd-invoke start usb_tools.service"]
    assert "systemctl --system daemon-reload" in calls, calls

    # Removal stops it and takes its link away; the unit is gone.
    b.dpkg("-r", "usb-tools")
    calls = b.calls()
    assert calls[0] == "deb-systemd-invoke stop usb_tools.service", calls
    assert "systemctl --system daemon-reload" in calls[1:], calls
    assert not b.path(WANTS).is_symlink()
    assert not b.path(STATE).exists()
    assert not b.path("/usr/lib/systemd/system/usb_tools.service").exists()

    # Installed again, it is enabled again, as at a first installation.
    b.dpkg("-i", debs("9"))
    assert b.path(WANTS).is_symlink()
    b.calls()
    # Disabled by the administrator, it stays disabled across a removal.
    b.path(WANTS).unlink()
    b.dpkg("-r", "usb-tools")
    b.dpkg("-i", debs("9"))
    assert not b.path(WANTS).is_symlink()
    b.calls()

    # Purge: the record of the links goes, and what the daemon made in its
    # working folder, but the ledger of sequences stays.
    work = b.path("/var/lib/usb_tools")
    (work / "logs").mkdir(parents=True)
    (work / "logs/common-13-12-2026-1.log").write_text("a line\n")
    (work / "c_log.ini").write_text("level = 3\n")
    (work / "ledger").write_text("ledger\n")
    b.dpkg("--purge", "usb-tools")
    assert "deb-systemd-invoke stop usb_tools.service" in b.calls()
    assert not b.path(STATE).exists()
    assert b.listing("/var/lib/usb_tools") == ["ledger"]


@pytest.mark.parametrize("system, enabled", [("image", True), ("none", False)])
def test_without_a_running_systemd_nothing_is_started(debs, tmp_path, system, enabled):
    """An image being built (systemd installed, not running) gets the unit
    enabled for its first boot; a system without systemd gets nothing of it.
    Neither starts or stops anything (the maintainer scripts call systemd
    only under /run/systemd/system, which the stand-ins of a running one
    would record)."""
    b = DebRoot(tmp_path, system)
    b.dpkg("-i", debs("8"))
    assert b.path(WANTS).is_symlink() == enabled
    assert b.path("/etc/systemd").exists() == enabled
    b.dpkg("-r", "usb-tools")
    assert not b.path(WANTS).is_symlink()
    b.dpkg("--purge", "usb-tools")
    assert b.status("usb-tools") == ""
    assert not b.path("/run/calls").exists()


def test_an_image_built_from_outside_gets_the_unit_enabled_and_the_keys_kept(debs, tmp_path):
    """dpkg --root=IMAGE --force-script-chrootless, as an image is built on
    a PC for the board: the scripts work in the image alone (DPKG_ROOT),
    and write nothing on the machine that builds it."""
    b = DebRoot(tmp_path, "chrootless")
    b.dpkg("-i", debs("8", KEY_A))
    assert b.path(WANTS).is_symlink()
    assert b.listing(KEYS) == ["release.pub"]
    b.path(KEY).unlink()
    b.dpkg("-i", debs("9"))
    assert b.listing(KEYS) == []
    b.dpkg("--purge", "usb-tools")
    assert not b.path(WANTS).is_symlink()
    assert b.stray() == []
