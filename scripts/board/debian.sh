# The systemd board: a Debian bookworm armhf root file system with systemd
# and udev, on the virtio disk /dev/vda, booted with the same kernel package
# as the BusyBox board (Debian's armmp) and a small BusyBox initramfs that
# loads the disk's and ext4's modules and hands over to systemd. Sourced by
# lib.sh; needs what lib.sh sets up. Its boot is in debian-boot.sh.
#
# The image is made without running one armhf program: the packages apt
# picks for the list below are unpacked (dpkg-deb --fsys-tarfile), and what
# their maintainer scripts would write is written by the host (passwd and
# group, the system users, tmpfiles, machine id, unit links, dpkg's status
# and file lists, so that dpkg -i and dpkg -r work on the board, and the
# kernel modules' index). It is kept in the cache, in a folder named by a
# hash of the package versions and of this recipe: a new Debian update or a
# changed recipe makes a new entry beside the old ones, which stay.
#
# What a boot looks like:
#   the initramfs loads virtio_mmio, virtio_blk and ext4, mounts /dev/vda,
#   mounts a tmpfs on its /run, puts the boot's own files there (the
#   scenario and board.sh in /run/ut-board, bound on /board; the files of
#   --add where they belong; the units of --unit, started at boot) and
#   starts systemd. udev loads the other modules (USB, SCSI, FAT). The unit
#   ut-board.service of the image runs /board/run.sh once the system is up:
#   it prints "@@ut-board ready", runs /board/scenario.sh, prints
#   "@@ut-board exit N" and powers the board off with systemctl poweroff.
#   A watchdog powers it off after the time limit.

# The packages the image is made of, beside those they depend on. perl-base
# (deb-systemd-helper) is essential, so nothing depends on it by name.
UT_BOARD_DEBIAN_PACKAGES=(usr-is-merged base-files base-passwd bash coreutils dash
  debianutils diffutils findutils grep gzip sed tar mawk util-linux mount hostname
  libc-bin perl-base dpkg init-system-helpers systemd systemd-sysv udev kmod procps)

# The kernel's modules the image keeps (folders below kernel/): USB, SCSI
# disks, virtio, file systems with their code pages, and what they need.
UT_BOARD_DEBIAN_MODULE_DIRS=(drivers/usb drivers/scsi drivers/block drivers/virtio drivers/char
  drivers/hid drivers/input fs lib crypto block arch)

# The modules the initramfs loads, in this order, to mount the root disk.
UT_BOARD_DEBIAN_INITRD_MODULES=(virtio_mmio virtio_blk crc16 mbcache jbd2 crc32c_generic ext4)

# Size of the root disk (sparse; the image holds about 150 MB).
UT_BOARD_DEBIAN_DISK_MB=${UT_BOARD_DEBIAN_DISK_MB:-1024}
UT_BOARD_DEBIAN_MEMORY_MB=${UT_BOARD_DEBIAN_MEMORY_MB:-512}

# Files of this recipe: a change in any of them makes a new image. The boot
# (debian-boot.sh) is no part of it: a change there needs no new image.
UT_BOARD_DEBIAN_RECIPE=(scripts/board/debian.sh scripts/board/guest/ut-board.service)

# ut_board_debian_apt ARGS...: apt-get for armhf alone, as on a machine
# where nothing is installed yet (an empty dpkg status), with the host's
# package lists.
ut_board_debian_apt() {
  local state=$UT_BOARD_CACHE/debian-apt
  mkdir -p "$state/archives/partial" && : >"$state/status" || return 1
  apt-get -q -o Dir::State::status="$state/status" -o Dir::Cache::archives="$state/archives" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1 \
    -o APT::Architecture=armhf -o APT::Architectures::=armhf \
    -o APT::Sandbox::User="$(id -un)" --no-install-recommends "$@"
}

# ut_board_debian_resolve: prints "PACKAGE VERSION" of every package of the
# image, apt's choice today, the kernel package last.
ut_board_debian_resolve() {
  local kernel version out
  kernel=$(ut_board_kernel_package)
  [ -n "$kernel" ] || { ut_board_die "apt knows no linux-image-armmp:armhf"; return 1; }
  out=$(ut_board_debian_apt -s install "${UT_BOARD_DEBIAN_PACKAGES[@]}" 2>&1) ||
    { echo "$out" >&2; ut_board_die "apt cannot resolve the systemd board's packages"; return 1; }
  echo "$out" | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' | LC_ALL=C sort
  # The kernel alone: its modules are taken from it, nothing it depends on.
  version=$(apt-cache show --no-all-versions "$kernel" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
  [ -n "$version" ] || { ut_board_die "apt knows no version of $kernel"; return 1; }
  echo "${kernel%%:*} $version"
}

# ut_board_debian_key PACKAGES: the cache key of an image of PACKAGES (the
# output of ut_board_debian_resolve) made by this recipe.
ut_board_debian_key() {
  {
    echo "$1"
    (cd "$UT_ROOT" && cat "${UT_BOARD_DEBIAN_RECIPE[@]}")
  } | sha256sum | cut -c1-16
}

# ut_board_debian_image: prints the folder of the systemd board's image in
# the cache, making it first when the cache has none for today's packages.
# The folder holds rootfs.img (ext4, raw), vmlinuz, initrd/ (the modules of
# the initramfs and their order) and packages (what the image holds).
ut_board_debian_image() {
  local packages key dir tmp
  packages=$(ut_board_debian_resolve) || return 1
  key=$(ut_board_debian_key "$packages")
  dir=$UT_BOARD_CACHE/debian/$key
  if [ -f "$dir/rootfs.img" ]; then
    echo "$dir"
    return 0
  fi
  ut_log "board: making the systemd board's image (Debian bookworm armhf) in $dir" >&2
  mkdir -p "$UT_BOARD_CACHE/debian" || return 1
  tmp=$(mktemp -d "$UT_BOARD_CACHE/debian/.new.XXXXXX") || return 1
  if ! ut_board_debian_build "$tmp" "$packages" >&2; then
    rm -rf "$tmp"
    ut_board_die "making the systemd board's image failed"
    return 1
  fi
  # Another run may have made the same entry meanwhile: the first one stays.
  if ! mv -T "$tmp" "$dir" 2>/dev/null; then
    rm -rf "$tmp"
    [ -f "$dir/rootfs.img" ] || { ut_board_die "cannot keep the image at $dir"; return 1; }
  fi
  echo "$dir"
}

# ut_board_debian_build DIR PACKAGES: downloads and unpacks the packages
# into DIR/root, writes what their maintainer scripts would, and makes
# DIR/rootfs.img of it.
ut_board_debian_build() {
  local dir=$1 packages=$2 root=$1/root debs=$1/debs name version deb
  mkdir -p "$debs" "$root" || return 1
  local names
  names=$(echo "$packages" | sed 's/^\([^ ]*\) \(.*\)$/\1=\2/')
  # shellcheck disable=SC2086 # one word a package
  (cd "$debs" && ut_board_debian_apt download $names) >"$dir/download.log" 2>&1 ||
    { cat "$dir/download.log" >&2; return 1; }

  # Merged /usr, as Debian's installer makes it: /bin, /sbin and /lib lead
  # into /usr, and the packages' files go through the links.
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/var/lib/dpkg/info" \
    "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/var/lib/dpkg/alternatives" || return 1
  ln -s usr/bin "$root/bin" && ln -s usr/sbin "$root/sbin" && ln -s usr/lib "$root/lib" || return 1
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  # Info files of packages of several architectures carry it in their name.
  echo 1 >"$root/var/lib/dpkg/info/format"

  local kernel_deb=""
  for deb in "$debs"/*.deb; do
    case ${deb##*/} in
      linux-image-*) kernel_deb=$deb; continue ;;
    esac
    ut_board_debian_unpack "$root" "$deb" || { ut_board_die "unpacking $deb failed"; return 1; }
  done
  [ -n "$kernel_deb" ] || { ut_board_die "no kernel package among the downloads"; return 1; }
  ut_board_debian_kernel "$dir" "$kernel_deb" || return 1
  ut_board_debian_configure "$root" || return 1
  echo "$packages" >"$dir/packages"
  rm -rf "$debs"

  # The root file system, made from the folder as root owns it.
  mke2fs -q -F -t ext4 -L board-root -d "$root" "$dir/rootfs.img" "${UT_BOARD_DEBIAN_DISK_MB}M" ||
    { ut_board_die "mke2fs of the root file system failed"; return 1; }
  rm -rf "$root"
}

# ut_board_debian_unpack ROOT DEB: unpacks one package into ROOT through the
# merged-/usr links, and records it as installed in dpkg's status, with its
# file list, conffiles and maintainer scripts in dpkg's info folder.
ut_board_debian_unpack() {
  local root=$1 deb=$2 control name info status
  control=$(mktemp -d) || return 1
  dpkg-deb -e "$deb" "$control" || { rm -rf "$control"; return 1; }
  name=$(sed -n 's/^Package: //p' "$control/control")
  # A package of several architectures names its info files with its own.
  info=$name
  grep -qx 'Multi-Arch: same' "$control/control" &&
    info="$name:$(sed -n 's/^Architecture: //p' "$control/control")"
  # Decompressed once: the files, then their list.
  dpkg-deb --fsys-tarfile "$deb" >"$control/data.tar" &&
    tar -x --keep-directory-symlink --exclude=./usr/share/man/* --exclude=./usr/share/locale/* \
      --exclude=./usr/share/info/* -C "$root" -f "$control/data.tar" || { rm -rf "$control"; return 1; }
  # The file list as dpkg writes it: "/." for the top, no "./", no
  # trailing "/".
  tar -t -f "$control/data.tar" | sed -e 's|^\./*|/|' -e 's|/$||' -e 's|^$|/.|' \
    -e 's|^/$|/.|' >"$root/var/lib/dpkg/info/$info.list"
  local part
  for part in conffiles md5sums preinst postinst prerm postrm; do
    [ -f "$control/$part" ] && cp -p "$control/$part" "$root/var/lib/dpkg/info/$info.$part"
  done
  status="$root/var/lib/dpkg/status"
  {
    sed -n '1p' "$control/control"
    echo "Status: install ok installed"
    sed -e '1d' -e '/^$/d' "$control/control"
    if [ -s "$control/conffiles" ]; then
      echo "Conffiles:"
      local file sum
      while read -r file; do
        [ -n "$file" ] || continue
        sum=$(md5sum <"$root$file" 2>/dev/null | cut -d' ' -f1)
        echo " $file ${sum:-newconffile}"
      done <"$control/conffiles"
    fi
    echo
  } >>"$status"
  rm -rf "$control"
}

# ut_board_debian_kernel DIR DEB: the kernel image, the modules of the
# initramfs and the modules the image keeps, with their index (depmod).
ut_board_debian_kernel() {
  local dir=$1 deb=$2 unpacked=$1/kernel version sub module file
  mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked" || return 1
  version=$(ls "$unpacked/lib/modules")
  cp "$unpacked"/boot/vmlinuz-* "$dir/vmlinuz" || return 1
  local modules=$dir/root/usr/lib/modules/$version
  mkdir -p "$modules/kernel" || return 1
  cp "$unpacked/lib/modules/$version"/modules.{order,builtin,builtin.modinfo} "$modules/" || return 1
  for sub in "${UT_BOARD_DEBIAN_MODULE_DIRS[@]}"; do
    mkdir -p "$modules/kernel/$(dirname "$sub")" &&
      cp -r "$unpacked/lib/modules/$version/kernel/$sub" "$modules/kernel/$sub" || return 1
  done
  depmod -b "$dir/root" "$version" || { ut_board_die "depmod failed"; return 1; }
  mkdir -p "$dir/initrd" && : >"$dir/initrd/order" || return 1
  for module in "${UT_BOARD_DEBIAN_INITRD_MODULES[@]}"; do
    file=$(find "$modules/kernel" -name "$module.ko" | head -n 1)
    [ -n "$file" ] || { ut_board_die "module $module not found in the kernel package"; return 1; }
    cp "$file" "$dir/initrd/" && echo "$module" >>"$dir/initrd/order" || return 1
  done
  rm -rf "$unpacked"
}

# ut_board_debian_configure ROOT: what the maintainer scripts of the
# packages would have written, done from the host with the host's tools
# working on ROOT (systemd's --root options), and the board's own settings.
ut_board_debian_configure() {
  local root=$1
  # base-passwd, base-files.
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd" &&
    cp "$root/usr/share/base-passwd/group.master" "$root/etc/group" || return 1
  : >"$root/etc/shadow" && : >"$root/etc/gshadow" && chmod 640 "$root/etc/shadow" "$root/etc/gshadow"
  local f
  for f in profile motd; do
    [ -f "$root/etc/$f" ] || cp -p "$root/usr/share/base-files/$f" "$root/etc/$f"
  done
  mkdir -p "$root"/{root,mnt,srv,opt,media,home,tmp,proc,sys,dev,run,board,var/tmp} || return 1
  chmod 1777 "$root/tmp" "$root/var/tmp"
  chmod 700 "$root/root"
  [ -L "$root/var/run" ] || { rm -rf "$root/var/run" && ln -s /run "$root/var/run"; }
  [ -L "$root/var/lock" ] || { rm -rf "$root/var/lock" && ln -s /run/lock "$root/var/lock"; }
  [ -e "$root/etc/dpkg/origins/default" ] || ln -s debian "$root/etc/dpkg/origins/default"
  # systemd and udev: system users and groups, tmpfiles, the units that
  # systemd's postinst enables, the machine id (one per image: the board
  # file's recipe may fall back on it).
  systemd-sysusers --root="$root" >/dev/null 2>&1 || return 1
  local group
  for group in input sgx kvm render; do
    groupadd -R "$root" -r "$group" || return 1
  done
  systemd-tmpfiles --root="$root" --create >/dev/null 2>&1 || true
  systemctl --root="$root" enable remote-fs.target >/dev/null 2>&1 || return 1
  echo "$(echo "$root" | sha256sum | cut -c1-32)" >"$root/etc/machine-id"
  echo board >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n' >"$root/etc/hosts"
  # Trimmed for the time a boot takes under emulation, and no login on the
  # console (the scenario's output goes there): no gettys, no utmp, no
  # generators of what the board has not (encrypted or GPT-found disks,
  # hibernation, SysV scripts), a journal in /run alone (systemd's postinst
  # would make /var/log/journal and keep it on the disk).
  local unit
  for unit in getty.target getty-static.service serial-getty@ttyAMA0.service \
    systemd-update-utmp.service systemd-update-utmp-runlevel.service \
    proc-sys-fs-binfmt_misc.automount systemd-binfmt.service; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit" || return 1
  done
  mkdir -p "$root/etc/systemd/system-generators" || return 1
  for unit in cryptsetup debug getty gpt-auto hibernate-resume integritysetup rc-local run \
    system-update sysv veritysetup; do
    ln -sf /dev/null "$root/etc/systemd/system-generators/systemd-$unit-generator" || return 1
  done
  ln -sf /usr/lib/systemd/system/multi-user.target "$root/etc/systemd/system/default.target"
  # The unit that runs the scenario of a boot.
  cp "$UT_ROOT/scripts/board/guest/ut-board.service" "$root/etc/systemd/system/" &&
    systemctl --root="$root" enable ut-board.service >/dev/null 2>&1 || return 1
}

# ut_board_debian_disk IMAGE: makes IMAGE a new root disk for the systemd
# board: a qcow2 file that holds only what the board writes, over the
# cached image (which stays as it is). Boot it with boot-systemd --disk
# IMAGE as often as needed: it keeps what the board wrote, as a board's
# own disk does across power cycles.
ut_board_debian_disk() {
  local disk=$1 image
  [ -n "$disk" ] || { ut_board_die "disk needs a file name"; return 1; }
  image=$(ut_board_debian_image) || return 1
  rm -f "$disk"
  qemu-img create -q -f qcow2 -F raw -b "$image/rootfs.img" "$disk" ||
    { ut_board_die "qemu-img create $disk failed"; return 1; }
}

# ut_board_debian_disk_image DISK: the cached image a disk of
# ut_board_debian_disk was made over.
ut_board_debian_disk_image() {
  local backing
  backing=$(qemu-img info --output=json "$1" 2>/dev/null |
    sed -n 's/.*"backing-filename": "\(.*\)".*/\1/p' | head -n 1)
  [ -n "$backing" ] && [ -f "$backing" ] ||
    { ut_board_die "$1 is no disk of the systemd board (board disk-systemd)"; return 1; }
  dirname "$backing"
}
