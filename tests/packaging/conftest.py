import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parent.parent.parent
KEY_A = ("untrusted comment: minisign public key 0102030405060708\n"
         "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")
KEY_B = ("untrusted comment: minisign public key 1112131415161718\n"
         "RWQREhMUFRYXGAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("UT_BUILD_DIR", "build"),
                     help="the host build folder, whose programs are packaged")


@pytest.fixture(scope="session")
def build_dir(request):
    return Path(request.config.getoption("--build-dir")).resolve()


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
