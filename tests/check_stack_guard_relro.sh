#!/bin/sh
# Fails unless each program given keeps its own stack guard
# (__wrap___stack_chk_guard) on a page that the dynamic loader makes
# read-only once the program is relocated: inside its PT_GNU_RELRO segment,
# below the segment's last whole page (the loader leaves a part page
# writable). Usage: check_stack_guard_relro.sh READELF PROGRAM...
readelf=$1
shift
status=0
for program in "$@"; do
  guard=$("$readelf" -sW "$program" |
    awk '$8 == "__wrap___stack_chk_guard" { print $2; exit }')
  relro=$("$readelf" -lW "$program" | awk '$1 == "GNU_RELRO" { print $3, $6; exit }')
  if [ -z "$guard" ] || [ -z "$relro" ]; then
    echo "$program: no stack guard symbol (${guard:-none}) or no RELRO segment (${relro:-none})" >&2
    status=1
    continue
  fi
  set -- $relro
  start=$(($1))
  end=$((($1 + $2) / 4096 * 4096))
  at=$((0x$guard))
  if [ "$at" -ge "$start" ] && [ $((at + 4)) -le "$end" ]; then
    printf '%s: stack guard at 0x%x, read-only after start (RELRO 0x%x to 0x%x)\n' \
      "$program" "$at" "$start" "$end"
  else
    printf '%s: stack guard at 0x%x, outside the read-only part of RELRO (0x%x to 0x%x)\n' \
      "$program" "$at" "$start" "$end" >&2
    status=1
  fi
done
exit $status
