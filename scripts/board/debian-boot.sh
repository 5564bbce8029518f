# The boot of the systemd board (its image: debian.sh). Sourced by lib.sh;
# needs what lib.sh and debian.sh set up. Kept apart from debian.sh, whose
# text is part of the image's cache key: a change of the boot makes no new
# image.

# ut_board_boot_systemd [options]: boots the systemd board once and keeps
# its serial console in a transcript. Options:
#   --guest SCRIPT      shell script the board runs (as /board/scenario.sh,
#                       by ut-board.service once the system is up)
#   --disk IMAGE        the board's root disk (board disk-systemd); without
#                       it a new one, dropped after the boot
#   --stick IMAGE       USB stick image (raw) on the xHCI controller
#   --stick-later       attach the stick only when the board prints the line
#                       "@@ut-board attach-stick" (through QEMU's monitor), as
#                       if it were plugged in at that moment
#   --plug-stick IMAGE@SECONDS, --plug-stick IMAGE, --pull-stick STICK@SECONDS,
#   --stick-read-bps STICK@BYTES
#                       sticks plugged in and pulled out while the board
#                       runs, as for boot (ut_board_boot in lib.sh); the
#                       seconds count from the scenario's start
#   --add SRC=DEST      a file or folder of the host put at DEST (below
#                       /run: for this boot alone)
#   --unit FILE         a unit put in /run/systemd/system for this boot,
#                       wanted by multi-user.target
#   --faketime          libfaketime at /lib/faketime/libfaketime.so.1
#   --append TEXT       more of the kernel's command line (module options
#                       such as usb-storage.delay_use=5)
#   --memory MB         memory of the board (default UT_BOARD_DEBIAN_MEMORY_MB)
#   --timeout SECONDS   the board's own watchdog for the script (default 180)
#   --transcript FILE   where the console goes (default: standard output)
#   --echo              with --transcript, also copy the console to stdout
#   --work DIR          folder for the initramfs, kept (default: a temporary
#                       one, removed afterwards)
# Returns 0 when the board powered itself off, 124 when the host had to
# stop it, another status when qemu or the set-up failed.
ut_board_boot_systemd() {
  local -A opt=([guest]="" [stick]="" [disk]="" [memory]=$UT_BOARD_DEBIAN_MEMORY_MB
    [timeout]=180 [transcript]="" [echo]=0 [faketime]=0 [stick-later]=0 [append]="")
  local work="" adds=() units=()
  local -a plug_args=() pull_args=() bps_args=() stick_events=()
  local -A stick_image=() stick_bps=()
  while [ $# -gt 0 ]; do
    case $1 in
      --guest | --stick | --disk | --memory | --timeout | --transcript | --append)
        [ $# -ge 2 ] || { ut_board_die "$1 needs a value"; return 1; }
        opt[${1#--}]=$2
        shift 2
        ;;
      --plug-stick | --pull-stick | --stick-read-bps)
        [ $# -ge 2 ] || { ut_board_die "$1 needs a value"; return 1; }
        case $1 in
          --plug-stick) plug_args+=("$2") ;;
          --pull-stick) pull_args+=("$2") ;;
          *) bps_args+=("$2") ;;
        esac
        shift 2
        ;;
      --add) adds+=("$2"); shift 2 ;;
      --unit) units+=("$2"); shift 2 ;;
      --work) work=$2; shift 2 ;;
      --faketime | --echo | --stick-later) opt[${1#--}]=1; shift ;;
      *) ut_board_die "unknown option of boot-systemd: $1"; return 1 ;;
    esac
  done
  [ -n "${opt[guest]}" ] && [ -f "${opt[guest]}" ] || { ut_board_die "boot-systemd needs --guest SCRIPT"; return 1; }
  [ -z "${opt[stick]}" ] || [ -f "${opt[stick]}" ] || { ut_board_die "no stick image ${opt[stick]}"; return 1; }
  [ -z "${opt[disk]}" ] || [ -f "${opt[disk]}" ] || { ut_board_die "no disk ${opt[disk]}"; return 1; }
  case ${opt[timeout]}${opt[memory]} in
    *[!0-9]*) ut_board_die "--timeout and --memory take whole numbers"; return 1 ;;
  esac
  ut_board_sticks_resolve "${opt[stick]}" || return 1
  ut_board_check || return 1
  ut_board_in_work "$work" ut_board_boot_systemd_in
}

# ut_board_boot_systemd_in WORK: the boot of ut_board_boot_systemd.
ut_board_boot_systemd_in() {
  local work=$1 root="$1/initramfs" image disk item src dest
  rm -rf "$root" "$work/status"
  if [ -n "${opt[disk]}" ]; then
    disk=${opt[disk]}
    image=$(ut_board_debian_disk_image "$disk") || return 1
  else
    disk=$work/disk.qcow2
    ut_board_debian_disk "$disk" || return 1
    image=$(ut_board_debian_disk_image "$disk") || return 1
  fi
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,modules,board,add,units} || return 1
  cp "$UT_BOARD_CACHE/busybox/busybox" "$root/bin/busybox" &&
    cp "$UT_ROOT/scripts/board/guest/debian-init" "$root/init" &&
    cp "$image"/initrd/*.ko "$image/initrd/order" "$root/modules/" &&
    cp "$UT_ROOT/scripts/board/guest/board.sh" "$root/board/board.sh" &&
    cp "$UT_ROOT/scripts/board/guest/debian-run.sh" "$root/board/run.sh" &&
    cp "${opt[guest]}" "$root/board/scenario.sh" || return 1
  chmod 755 "$root/bin/busybox" "$root/init"
  echo "${opt[timeout]}" >"$root/board/timeout"
  for item in "${adds[@]}"; do
    src=${item%%=*} dest=${item#*=}
    [ -e "$src" ] || { ut_board_die "nothing to add at $src"; return 1; }
    # /bin, /sbin and /lib are links into /usr on the board.
    case $dest in /bin/* | /sbin/* | /lib/*) dest=/usr$dest ;; esac
    mkdir -p "$root/add$(dirname "$dest")" && cp -r "$src" "$root/add$dest" || return 1
  done
  for item in "${units[@]}"; do
    [ -f "$item" ] || { ut_board_die "no unit $item"; return 1; }
    cp "$item" "$root/units/" || return 1
  done
  if [ "${opt[faketime]}" -eq 1 ]; then
    [ -f "$UT_BOARD_CACHE/faketime/libfaketime.so.1" ] ||
      { ut_board_die "no libfaketime for armhf in the cache"; return 1; }
    mkdir -p "$root/add/usr/lib/faketime" &&
      cp "$UT_BOARD_CACHE/faketime/libfaketime.so.1" "$root/add/usr/lib/faketime/" || return 1
  fi
  ut_board_pack_root "$root" "$work/initramfs.gz" || return 1

  local qemu=() later=""
  # cryptomgr.notests as on the BusyBox board (ut_board_boot_in).
  qemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 1 -m "${opt[memory]}"
    -nographic -serial stdio -no-reboot -nic none
    -kernel "$image/vmlinuz" -initrd "$work/initramfs.gz"
    -append "console=ttyAMA0 root=/dev/vda rw quiet loglevel=3 systemd.show_status=false panic=-1 rdinit=/init cryptomgr.notests ${opt[append]}"
    -drive "if=none,id=root,file=$disk,format=qcow2" -device virtio-blk-device,drive=root
    -device qemu-xhci,id=xhci)
  if [ -n "${opt[stick]}" ]; then
    if [ "${opt[stick-later]}" -eq 1 ]; then
      later=$(ut_board_stick_name "${opt[stick]}") || return 1
    else
      ut_board_stick_qemu_args "${opt[stick]}" || return 1
    fi
  fi
  # The host's limit: the board's watchdog counts from the scenario's start,
  # and systemd's boot under emulation on a loaded machine has taken six
  # minutes before it.
  ut_board_run_qemu "$work" $((opt[timeout] + 600)) "${opt[transcript]}" "${opt[echo]}" "$later"
}
