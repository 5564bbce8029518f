"""A private root folder to install the project's Debian packages into with
dpkg --root, as on a Debian board, without touching the machine.

Each dpkg run happens in a mount namespace of its own: the root's /usr is
an overlay of the machine's /usr (so that the maintainer scripts, which dpkg
runs chrooted into the root, find /bin/sh, perl and deb-systemd-helper) whose
writes land in the test's folder, and /bin, /sbin, /lib and /lib64 point
into it as on a merged-/usr system. /etc, /var and /run are the test's own
folders, and dpkg's database (and its log) in the root knows one package
beside ours: the C library they depend on.

A root is one of four systems:
- "image": systemd installed but not running (an image being built);
- "systemd": systemd running (the root's /run/systemd/system exists);
- "none": no systemd at all (its program hidden by the overlay);
- "chrootless": an image built from outside: dpkg runs the maintainer
  scripts on the machine with DPKG_ROOT set to the root
  (--force-script-chrootless), and the root's /usr is its own. The
  machine's /etc, /var and /usr are then overlays too, whose writes land in
  the test's folder: stray() tells whether a script wrote outside the root.
Under "systemd" deb-systemd-invoke and systemctl are stand-ins in the
overlay that write each call to /run/calls in the root (systemctl passes
the calls of deb-systemd-helper, which work on the root's files, on to the
real one).
"""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

CALLS_STAND_IN = """#!/bin/sh
echo "{name} $*" >>/run/calls
{passing}exit 0
"""


def libc_status():
    """The dpkg status entry of the machine's C library, for the root's
    database (the packages depend on libc6)."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"libc6:{arch}"],
                             capture_output=True, text=True, check=True).stdout
    return (f"Package: libc6\nStatus: install ok installed\nPriority: optional\n"
            f"Section: libs\nMaintainer: GNU Libc Maintainers <debian-glibc@lists.debian.org>\n"
            f"Architecture: {arch}\nMulti-Arch: same\nVersion: {version}\n"
            f"Description: GNU C Library: Shared libraries\n\n")


class DebRoot:
    def __init__(self, folder, system="image"):
        assert system in ("image", "systemd", "none", "chrootless")
        self.system = system
        self.folder = Path(folder)
        self.root = self.folder / "root"
        self.upper = self.folder / "usr-upper"
        self.work = self.folder / "usr-work"
        for d in (self.root / "usr", self.upper, self.work, self.root / "etc",
                  self.root / "tmp", self.root / "run", self.root / "dev",
                  self.root / "var/lib/dpkg/info", self.root / "var/lib/dpkg/updates",
                  self.root / "var/lib/dpkg/triggers", self.root / "var/log"):
            d.mkdir(parents=True, exist_ok=True)
        for link in ("bin", "sbin", "lib", "lib64"):
            if Path("/usr", link).is_dir():
                (self.root / link).symlink_to(f"usr/{link}")
                (self.root / "usr" / link).mkdir(exist_ok=True)
        (self.root / "dev/null").touch()
        (self.root / "var/lib/dpkg/status").write_text(libc_status())
        (self.root / "var/lib/dpkg/available").touch()
        os.chmod(self.root / "tmp", 0o1777)
        if system == "chrootless":
            for top in ("etc", "var", "usr"):
                for d in ("upper", "work"):
                    (self.folder / "machine" / top / d).mkdir(parents=True)
            # The image has systemd: what the scripts look for.
            (self.root / "usr/lib/systemd").mkdir(parents=True)
            (self.root / "usr/lib/systemd/systemd").write_text("#!/bin/sh\n")
            (self.root / "usr/lib/systemd/systemd").chmod(0o755)
        if system == "none":
            # A whiteout: the overlay shows no systemd.
            (self.upper / "lib/systemd").mkdir(parents=True)
            os.mknod(self.upper / "lib/systemd/systemd", 0o600 | 0o020000, os.makedev(0, 0))
        if system == "systemd":
            (self.root / "run/systemd/system").mkdir(parents=True)
            (self.upper / "bin").mkdir(parents=True)
            self._stand_in("deb-systemd-invoke", "")
            shutil.copy2("/usr/bin/systemctl", self.upper / "bin/systemctl.real")
            self._stand_in("systemctl",
                           'case "$1" in --root=*) exec /usr/bin/systemctl.real "$@" ;; esac\n')

    def _stand_in(self, name, passing):
        path = self.upper / "bin" / name
        path.write_text(CALLS_STAND_IN.format(name=name, passing=passing))
        path.chmod(0o755)

    def dpkg(self, *args, check=True):
        """Runs dpkg on the root with these arguments; returns its run
        (standard output and error together)."""
        r = shlex.quote(str(self.root))
        if self.system == "chrootless":
            lines = [f"mount -t overlay overlay -o lowerdir=/{top},upperdir={m}/{top}/upper,"
                     f"workdir={m}/{top}/work /{top}"
                     for m in [shlex.quote(str(self.folder / "machine"))]
                     for top in ("etc", "var", "usr")]
            lines.append(f'exec dpkg --root={r} --log={r}/var/log/dpkg.log '
                         f'--force-script-chrootless --force-unsafe-io "$@"')
        else:
            lines = [f"mount -t overlay overlay -o lowerdir=/usr,"
                     f"upperdir={shlex.quote(str(self.upper))},"
                     f"workdir={shlex.quote(str(self.work))} {r}/usr",
                     f"mount --bind /dev/null {r}/dev/null",
                     f'exec dpkg --root={r} --log={r}/var/log/dpkg.log --force-unsafe-io "$@"']
        setup = "\n".join(["set -e"] + lines)
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup,
                              "sh"] + [str(a) for a in args],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=dict(os.environ, LC_ALL="C"))
        if check:
            assert run.returncode == 0, f"dpkg {' '.join(map(str, args))}:\n{run.stdout}"
        return run

    def stray(self):
        """What the maintainer scripts wrote on the machine outside the root
        (chrootless only): the paths in the overlays' upper folders."""
        machine = self.folder / "machine"
        return sorted(f"/{top}/{p.relative_to(machine / top / 'upper')}"
                      for top in ("etc", "var", "usr")
                      for p in (machine / top / "upper").rglob("*"))

    def path(self, path):
        """Where a path of the root is, seen from outside its namespace:
        under /usr (and /lib, /bin, ...) the overlay's own files, else the
        machine's that it shows."""
        rel = str(path).lstrip("/")
        top, _, rest = rel.partition("/")
        if top in ("bin", "sbin", "lib", "lib64"):
            top, rest = "usr", f"{top}/{rest}"
        if top == "usr" and self.system != "chrootless":
            own = self.upper / rest
            return own if os.path.lexists(own) else Path("/usr") / rest
        return self.root / rel

    def listing(self, folder):
        """The names in a folder of the root, hidden ones too, sorted; None
        when there is no such folder."""
        p = self.path(folder)
        if not p.is_dir() or p.is_symlink():
            return None
        return sorted(os.listdir(p))

    def calls(self):
        """The stand-ins' calls so far, and forgets them."""
        p = self.path("/run/calls")
        if not p.exists():
            return []
        lines = p.read_text().splitlines()
        p.unlink()
        return lines

    def status(self, package):
        """dpkg's status of a package in the root ("" when it knows none)."""
        run = subprocess.run(["dpkg-query", f"--admindir={self.root}/var/lib/dpkg", "-W",
                              "-f=${db:Status-Abbrev}", package], capture_output=True, text=True)
        return run.stdout.strip()
